// The operating-system layer. Everything the program needs from the OS goes
// through the functions declared here. What differs between systems is
// defined twice, in platform_posix.cpp and platform_windows.cpp (a port to
// another system is one more such file); those two and the type of an OS
// string below are the only code that tests which system it is built for.
// What is the same on every system is written once, in a file of its own
// beside them: os_error.cpp (an error put in words), cpu_quota.cpp (a
// cgroup's CPU quota and cpuset read from their texts, built and tested
// everywhere though only Linux has them), input_file.cpp (a file read to
// its end) and held_locks.cpp (the files of the locks the process holds). Code
// above that must act on a difference between systems asks a function
// here (backslash_is_separator, path_folder, path_in_folder) rather than the
// compiler. The console, fatal stops and the out-of-memory abort beside
// this header are built on these functions alone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace pairmend {

#ifdef _WIN32
using OsString = std::wstring;
#else
using OsString = std::string;
#endif

// Called first thing in main: makes a write to a closed pipe an error that
// the program reports, rather than a signal that kills it silently.
void platform_init();

// The operands after the program name, as the OS handed them over.
std::vector<OsString> command_line_operands(int argc, char** argv);

// The operand as UTF-8 text, or nothing when it is not valid Unicode.
std::optional<std::string> to_unicode(const OsString& operand);

// One piece of a path as the OS holds it: a Unicode character, or a unit
// that is none: on Linux a byte that is no UTF-8 (below 0x100), on Windows
// an unpaired UTF-16 surrogate (0xD800 to 0xDFFF).
struct PathUnit {
  uint32_t value = 0;
  bool character = true;
};
std::vector<PathUnit> path_units(const OsString& path);

// Whether a backslash in a path separates its parts (Windows) rather than
// being part of a name.
bool backslash_is_separator();

// The path with ASCII text appended to its last name ("a.iso" and
// ".repaired" give "a.iso.repaired").
OsString path_with_suffix(const OsString& path, std::string_view ascii_suffix);

enum class ErrorKind {
  not_found,
  permission_denied,
  is_a_directory,
  out_of_memory,
  interrupted,
  invalid_input,
  broken_pipe,
  storage_full,
  already_exists,
  other,
};

std::string_view error_kind_name(ErrorKind kind);

struct OsError {
  ErrorKind kind = ErrorKind::other;
  int64_t code = 0;     // the OS's own error number; 0 when the error is ours
  std::string message;  // the OS's text for the code; empty when the error is ours
};

// Renders an error for a diagnostic: the code, the kind and the OS's text.
std::string describe(const OsError& error);

// Renders an error in a person's words, naming it once: the OS's text and
// its code ("No space left on device (os error 28)"); for an error of our
// own, which has no text, the kind's name.
std::string os_error_text(const OsError& error);

// A block of memory for a file's bytes, given back to the OS the way it
// was had from it.
struct BlockRelease {
  uint64_t size = 0;
  void operator()(uint8_t* block) const;
};
using MemoryBlock = std::unique_ptr<uint8_t[], BlockRelease>;

// `size` bytes, not zero-filled first (the read fills them), or null when
// memory runs short. Large blocks come in the OS's large pages where it
// offers them: filling a 256 MiB block in 4 KiB pages takes longer than
// hashing it. Every block starts a page, as a buffer to read a file into
// should: Linux copied a cached 256 MiB file at 16 GB/s into a 1 MiB
// buffer at a page's start, at 2.7 GB/s into one 16 bytes past it (the
// heap's usual place), on an AMD EPYC of Zen 3.
inline constexpr size_t BLOCK_ALIGNMENT = 4096;
MemoryBlock allocate_block(uint64_t size);

// What a copy of a file keeps of it (write_new_file): on Linux its
// permission bits, without set-user-ID, set-group-ID and sticky; on
// Windows its read-only and hidden attributes. `known` is false where the
// OS did not tell them.
struct KeptAttributes {
  uint32_t bits = 0;
  bool known = false;
};

// A file's bytes, held in one block that is never copied, and the
// attributes the open file had.
struct FileBytes {
  MemoryBlock data;
  uint64_t size = 0;
  KeptAttributes kept;

  std::span<const uint8_t> view() const { return {data.get(), static_cast<size_t>(size)}; }
};

// Told how far a read has got, for a progress display: the bytes read so
// far and the size the OS reported (0 where it reports none, as for a
// pipe). Called before the first piece and after each one, on the reading
// thread.
using ReadProgress = std::function<void(uint64_t bytes_read, uint64_t size_hint)>;

// A file open for reading, closed when this goes. Opened with the OS told
// that it will be read from start to end (posix_fadvise sequential,
// FILE_FLAG_SEQUENTIAL_SCAN), since every pass over it is one such read.
class InputFile {
 public:
  InputFile() = default;
  explicit InputFile(intptr_t handle) : handle_(handle) {}
  InputFile(InputFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
  InputFile& operator=(InputFile&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  ~InputFile();
  intptr_t handle() const { return handle_; }  // the OS's descriptor or handle; -1 for none

 private:
  intptr_t handle_ = -1;
};

// What the OS tells of an open file.
struct FileFacts {
  // A regular file, which can be read again from its start and keeps its
  // size: a pipe, a FIFO, a terminal or a device cannot, or need not.
  bool rereadable = false;
  uint64_t size = 0;      // the size the OS reports; 0 where it reports none
  int64_t modified = 0;   // the time of the last change, in the OS's units: only compared
  KeptAttributes kept;
};

// Opens `path` for reading. A folder is an error of kind is_a_directory.
std::variant<InputFile, OsError> open_input_file(const OsString& path);

// The facts of the open file, asked anew at each call.
std::variant<FileFacts, OsError> file_facts(const InputFile& file);

// Reads at most `want` bytes at the file's current position into `into`;
// how many, 0 at the end of the file (a pipe whose writer has closed
// included), or the error. An interrupted call is made again.
std::variant<uint64_t, OsError> read_some(InputFile& file, uint8_t* into, uint64_t want);

// Goes back to the file's start, for one more read from start to end.
std::optional<OsError> rewind_input_file(InputFile& file);

// Goes to byte `offset` of the file, for a read from there to the end (a
// run that continues a saved sweep reads only what it has not hashed).
std::optional<OsError> seek_input_file(InputFile& file, uint64_t offset);

// Reads the rest of the open file into memory, whatever its kind; `facts`
// as file_facts gave them. A file too large for memory is an error of kind
// out_of_memory, not an abort. Written once for both systems, on
// read_some (input_file.cpp).
std::variant<FileBytes, OsError> read_rest_of_file(InputFile& file, const FileFacts& facts,
                                                   const ReadProgress& progress = {});

// Hands write_new_file the next piece of the file, in order, or an
// error that ends the write; an empty piece is the end. A piece stays
// valid until the next call.
using PieceSource = std::function<std::variant<std::span<const uint8_t>, OsError>()>;

// Creates the file `path`, which must not exist yet, with the attributes
// `kept` (on Linux it is created with those permission bits, which the
// umask narrows, so that it is never more open than they are; where they
// are not known, 0666 through the umask).
// The bytes go first to a new temporary file in the same folder, whose
// whole size is reserved before any byte is written (so that a full disk
// fails at once; on a file system that cannot reserve, the writes find
// it), are flushed to the disk, and only then take the name `path`, never
// replacing a file there (an existing one is an error of kind
// already_exists). On any failure neither the temporary file nor `path` is
// left behind; an interrupt that arrives meanwhile ends the program once
// the temporary file is gone, or once `path` is complete.
//
// The file is `size` bytes long, the pieces that `next` hands over one
// after another; pieces that add up to another size are an error of kind
// invalid_input, and the file is not made.
std::optional<OsError> write_new_file(const OsString& path, uint64_t size,
                                      const PieceSource& next, const KeptAttributes& kept = {});

// Whether write_new_file can create a file in the folder of `path`: a
// temporary file of the same kind of name is created there and removed
// again, with the same care for interrupts, so that a missing folder, one
// that may not be written, or a read-only file system is known before any
// work. `path` itself is not looked at.
std::optional<OsError> probe_new_file_in_folder(const OsString& path);

// The bytes a new file in the folder of `path` may take there: the room
// its file system leaves this user (statvfs's f_bavail blocks of f_frsize
// bytes; on Windows GetDiskFreeSpaceExW's bytes available to the caller,
// which a disk quota narrows). As with probe_new_file_in_folder, `path`
// itself is not looked at.
std::variant<uint64_t, OsError> free_space_for_new_file(const OsString& path);

// Whether anything (a file, a folder, a link) has the name `path`.
bool path_exists(const OsString& path);

// Whether `path` names a folder (or a link to one).
bool is_folder(const OsString& path);

// The path, inside `folder`, of the last name of `path` with ASCII text
// appended ("out", "in/a.iso" and ".repaired" give "out/a.iso.repaired").
OsString path_in_folder(const OsString& folder, const OsString& path,
                        std::string_view ascii_suffix);

// Removes the file `path` (on Windows, read-only or not).
std::optional<OsError> remove_file(const OsString& path);

// The folder where this user's programs keep state that outlives a run:
// `$XDG_STATE_HOME/<name>` where that variable holds an absolute path,
// else `$HOME/.local/state/<name>`; on Windows `<local app data>\<name>`.
// Nothing where none of these is known. The folder need not exist yet.
std::optional<OsString> user_state_folder(std::string_view ascii_name);

// Creates the folder `path` and any folders above it that are missing,
// each readable by the user alone (0700 on Linux); one that exists is
// left as it is.
std::optional<OsError> create_folders(const OsString& path);

// The path of the name `ascii_name` inside `folder`.
OsString path_join(const OsString& folder, std::string_view ascii_name);

// The path of `relative` inside `folder`: a name a checksum file gives,
// in UTF-8 with its folders separated by '/' (on Windows each becomes a
// backslash). An empty folder is the current one.
OsString path_under(const OsString& folder, std::string_view utf8_relative);

// The folder that holds `path`: all before its last separator (on Windows
// a backslash as well as a slash). Nothing where it has no separator, or
// only the one at its start, the root, which is there already.
std::optional<OsString> path_folder(const OsString& path);

// The whole of a small file, at most `most` bytes: a longer file is an
// error of kind invalid_input.
std::variant<std::vector<uint8_t>, OsError> read_small_file(const OsString& path, size_t most);

// Puts `bytes` at `path` so that the path holds either its old content or
// all of the new one, whatever happens meanwhile (a crash, a full disk, a
// power cut once the call has returned): they go to a new temporary file
// in the same folder, readable by the user alone, are flushed to the disk,
// and only then is it renamed over `path` (on Windows MoveFileExW with
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH); on Linux the folder
// is flushed too. On failure no temporary file is left behind.
std::optional<OsError> replace_file(const OsString& path, std::span<const uint8_t> bytes);

// A file in a folder, as folder_files lists it.
struct FolderFile {
  OsString name;            // its name alone, without the folder
  int64_t modified = 0;     // its last change, in seconds since 1970 (UTC)
};

// The regular files in `folder` (not its folders, nor what links point
// to), in no particular order; none where it cannot be read.
std::vector<FolderFile> folder_files(const OsString& folder);

// A lock that one process at a time holds on a file, released when this
// goes or the process ends, however it ends. Its file stays when it is
// released, but for remove(), and for a process that ends by a fatal stop
// or an interrupt (remove_held_lock_files).
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(intptr_t handle) : handle_(handle) {}
  FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
  FileLock& operator=(FileLock&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  ~FileLock();
  bool held() const { return handle_ != -1; }

  // Removes the lock's file while it is held, then lets the lock go;
  // nothing where none is held.
  void remove();

 private:
  intptr_t handle_ = -1;
};

// Takes the lock of the file `path`, which is created where missing. A
// file that its holder removed once this opened it is no lock (remove()):
// the path is tried again. Never waits: a lock another process holds
// gives a FileLock that holds nothing; an error where the file cannot be
// opened or made.
std::variant<FileLock, OsError> try_lock_file(const OsString& path);

// Removes the files of the locks this process holds, which stay held
// until it is gone: for its end by a fatal stop or an interrupt, which
// run no destructor. The file of a lock taken later stays.
void remove_held_lock_files();

// From now on, an interrupt (SIGINT, SIGTERM or SIGHUP; on Windows Ctrl-C,
// Ctrl-Break, the console closing, the user logging off, the system
// shutting down) first runs `last_words` once, on a thread of its own
// while the program's other threads go on, and then ends the program as
// it would have ended anyway (wiping the status line first, as before). An
// interrupt the program was started to ignore stays ignored. A second
// interrupt while `last_words` runs ends the program at once. Called once
// in a run.
void run_before_interrupt_ends(std::function<void()> last_words);

enum class Stream { out, err };

// Writes all of text straight to the stream (no buffering in between), so
// that a line is out as soon as its line feed is written.
std::optional<OsError> console_write(Stream stream, std::string_view text);

// The width in columns of the terminal (a console on Windows) that the
// stream writes to, or nothing when it writes to a file, a pipe or no
// terminal at all. A terminal that does not tell its width counts as 80.
std::optional<unsigned> terminal_columns(Stream stream);

// From now on, an interrupt from the user (Ctrl-C; on Linux also SIGTERM)
// first wipes `width` columns of standard error's current line, then ends
// the program as it would have anyway. For the status line, which would
// otherwise be left behind the shell's prompt. An interrupt the program
// was started to ignore stays ignored.
void wipe_line_on_interrupt(const std::atomic<size_t>& width);

// The OS's identifier of the calling thread.
uint64_t current_thread_os_id();

// How many processors this process may run on, at least 1: those of its
// affinity mask (on Windows, of every processor group it spans) and, on
// Linux, no more than its cgroup's CPU quota allows. `taskset`, a
// container's CPU limit and a job scheduler's binding all shrink it.
unsigned usable_processor_count();

// The processors a cgroup v2 `cpu.max` text allows ("200000 100000": a
// quota of 200 ms per 100 ms, 2 processors), rounded up, at least 1; none
// for "max" (no quota) or text it cannot read.
std::optional<unsigned> cpu_max_processors(std::string_view cpu_max);

// How many processors of this host a process here could be given,
// whatever its affinity mask, at least 1: those online, on Linux within
// its cgroup's cpuset and CPU quota (cgroup v2), which no binding undoes.
// Set against usable_processor_count, it shows a process bound to fewer.
unsigned host_processor_count();

// The processors of a cgroup v2 cpuset list ("0-3,8,10-11\n": 7); none
// for text it cannot read or an empty list.
std::optional<unsigned> cpu_list_processors(std::string_view list);

// A shared library of the system's, loaded for the rest of the run, or
// null where there is none: on Linux `posix_name` through the dynamic
// loader's own search; on Windows `windows_name` from the system folder
// only, never from the program's folder, the current one or the file's,
// where a planted copy could sit. It is never unloaded: drivers loaded
// with it may still run threads of their own at the process's end.
void* load_system_library(const char* posix_name, const wchar_t* windows_name);

// The address of the function `name` in `library`, or null.
void* library_function(void* library, const char* name);

}  // namespace pairmend
