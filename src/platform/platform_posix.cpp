// POSIX side of the platform layer (Linux here).
#include "platform/platform.h"
#include "platform/held_locks.h"
#include "platform/read_to_end.h"
#include "platform/utf8.h"
#include "platform/write_pieces.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>
#include <new>
#include <random>
#include <thread>
#include <vector>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace pairmend {

void platform_init() {
  // A reader that closes the pipe early must give "failed printing to
  // stdout: Broken pipe", not a silent death by SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
}

std::vector<OsString> command_line_operands(int argc, char** argv) {
  std::vector<OsString> operands;
  for (int i = 1; i < argc; ++i) operands.emplace_back(argv[i]);
  return operands;
}

namespace {

bool is_valid_utf8(std::string_view text) {
  uint32_t cp = 0;
  while (!text.empty()) {
    const size_t n = utf8_sequence(text, cp);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

ErrorKind kind_of_errno(int code) {
  switch (code) {
    case ENOENT: case ENOTDIR: return ErrorKind::not_found;
    case EACCES: case EPERM: return ErrorKind::permission_denied;
    case EISDIR: return ErrorKind::is_a_directory;
    case ENOMEM: return ErrorKind::out_of_memory;
    case EINTR: return ErrorKind::interrupted;
    case EINVAL: return ErrorKind::invalid_input;
    case EPIPE: return ErrorKind::broken_pipe;
    case ENOSPC: case EDQUOT: return ErrorKind::storage_full;
    case EEXIST: return ErrorKind::already_exists;
    default: return ErrorKind::other;
  }
}

OsError os_error(int code) {
  return OsError{kind_of_errno(code), code, std::strerror(code)};
}

}  // namespace

std::optional<std::string> to_unicode(const OsString& operand) {
  if (!is_valid_utf8(operand)) return std::nullopt;
  return operand;
}

std::vector<PathUnit> path_units(const OsString& path) {
  // Bytes, which are UTF-8 text where they can be read as such.
  std::vector<PathUnit> units;
  std::string_view rest = path;
  while (!rest.empty()) {
    uint32_t cp = 0;
    const size_t n = utf8_sequence(rest, cp);
    if (n == 0) {
      units.push_back({static_cast<uint8_t>(rest[0]), false});
      rest.remove_prefix(1);
    } else {
      units.push_back({cp, true});
      rest.remove_prefix(n);
    }
  }
  return units;
}

bool backslash_is_separator() { return false; }

OsString path_with_suffix(const OsString& path, std::string_view ascii_suffix) {
  return path + std::string(ascii_suffix);
}

namespace {

// Below this a block comes from the heap; above it, straight from the OS,
// in huge pages where the kernel has them to give.
constexpr uint64_t LARGE_BLOCK = uint64_t{4} << 20;

}  // namespace

void BlockRelease::operator()(uint8_t* block) const {
  if (size >= LARGE_BLOCK) {
    ::munmap(block, static_cast<size_t>(size));
  } else {
    ::operator delete[](block, std::align_val_t{BLOCK_ALIGNMENT});
  }
}

MemoryBlock allocate_block(uint64_t size) {
  if (size > SIZE_MAX) return MemoryBlock(nullptr, BlockRelease{size});
  if (size < LARGE_BLOCK) {
    return MemoryBlock(static_cast<uint8_t*>(::operator new[](
                           static_cast<size_t>(size), std::align_val_t{BLOCK_ALIGNMENT},
                           std::nothrow)),
                       BlockRelease{size});
  }
  void* block = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return MemoryBlock(nullptr, BlockRelease{size});
#ifdef MADV_HUGEPAGE
  ::madvise(block, static_cast<size_t>(size), MADV_HUGEPAGE);  // a hint; fine if refused
#endif
  return MemoryBlock(static_cast<uint8_t*>(block), BlockRelease{size});
}

InputFile::~InputFile() {
  if (handle_ != -1) ::close(static_cast<int>(handle_));
}

namespace {

int descriptor(const InputFile& file) { return static_cast<int>(file.handle()); }

// Tells the kernel the file is read from start to end, so that it reads
// ahead further. Only a hint: a refusal changes nothing.
void hint_sequential(int fd) { (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); }

}  // namespace

std::variant<InputFile, OsError> open_input_file(const OsString& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(errno);
  InputFile file(fd);

  // A folder opens for reading, but its read fails with EISDIR only later;
  // it is refused here, by the same error.
  struct stat st{};
  if (::fstat(fd, &st) != 0) return os_error(errno);
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  if (S_ISREG(st.st_mode)) hint_sequential(fd);
  return file;
}

std::variant<FileFacts, OsError> file_facts(const InputFile& file) {
  struct stat st{};
  if (::fstat(descriptor(file), &st) != 0) return os_error(errno);
  FileFacts facts;
  facts.rereadable = S_ISREG(st.st_mode);
  // Pipes and devices report a size of 0, or one that means nothing.
  facts.size = facts.rereadable && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  facts.modified = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  facts.kept = {static_cast<uint32_t>(st.st_mode & 0777), true};
  return facts;
}

std::variant<uint64_t, OsError> read_some(InputFile& file, uint8_t* into, uint64_t want) {
  // read() takes no more than SSIZE_MAX, and Linux moves at most about
  // 2 GiB in one call anyway.
  constexpr uint64_t MAX_READ = uint64_t{1} << 30;
  for (;;) {
    const size_t piece = static_cast<size_t>(std::min(want, MAX_READ));
    const ssize_t got = ::read(descriptor(file), into, piece);
    if (got >= 0) return static_cast<uint64_t>(got);
    if (errno != EINTR) return os_error(errno);
  }
}

std::optional<OsError> rewind_input_file(InputFile& file) { return seek_input_file(file, 0); }

std::optional<OsError> seek_input_file(InputFile& file, uint64_t offset) {
  const int fd = descriptor(file);
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return os_error(EINVAL);
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return os_error(errno);
  // Said again for the new pass; it costs one call.
  hint_sequential(fd);
  return std::nullopt;
}

namespace {

// The interrupts that write_new_file holds back, and the first of them
// that arrived while it worked.
constexpr int HELD_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
volatile std::sig_atomic_t held_signal = 0;

extern "C" void hold_signal(int signal_number) {
  if (held_signal == 0) held_signal = signal_number;
}

// While it lives, the interrupts only set held_signal; when it ends, the
// handlers before it come back and a held interrupt is raised again, to
// do what it would have done.
void wait_for_last_words();

struct HeldInterrupts {
  struct sigaction before[std::size(HELD_SIGNALS)];
  HeldInterrupts() {
    held_signal = 0;
    struct sigaction hold{};
    hold.sa_handler = hold_signal;
    sigemptyset(&hold.sa_mask);
    for (size_t i = 0; i < std::size(HELD_SIGNALS); ++i) {
      ::sigaction(HELD_SIGNALS[i], nullptr, &before[i]);
      // One the program was started to ignore stays ignored.
      if (before[i].sa_handler != SIG_IGN) ::sigaction(HELD_SIGNALS[i], &hold, nullptr);
    }
  }
  ~HeldInterrupts() {
    for (size_t i = 0; i < std::size(HELD_SIGNALS); ++i) {
      ::sigaction(HELD_SIGNALS[i], &before[i], nullptr);
    }
    if (held_signal != 0) {
      ::raise(held_signal);
      wait_for_last_words();
    }
  }
  bool interrupted() const { return held_signal != 0; }
};

// `held`, where interrupts are held, is heeded between pieces; null where
// they are not.
std::optional<OsError> write_all(int fd, std::span<const uint8_t> bytes, const HeldInterrupts* held) {
  // In pieces, so that an interrupt is heeded within a fraction of a second.
  constexpr size_t PIECE = size_t{8} << 20;
  while (!bytes.empty()) {
    if (held && held->interrupted()) return os_error(EINTR);
    const ssize_t put = ::write(fd, bytes.data(), std::min(bytes.size(), PIECE));
    if (put < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (put == 0) return os_error(EIO);
    bytes = bytes.subspan(static_cast<size_t>(put));
  }
  return std::nullopt;
}

// A name in the same folder that no file has: "." + the name + a random
// tail, so that it sorts beside the output and shows what it is.
std::string temporary_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::random_device random;
  char tail[17];
  std::snprintf(tail, sizeof tail, "%08x%08x", random(), random());
  return folder + "." + name + ".pairmend-" + tail + ".tmp";
}

// Creates the new file `name` for writing, with `mode` through the umask.
int create_new(const std::string& name, mode_t mode, const HeldInterrupts* held) {
  int fd;
  do {
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR && !(held && held->interrupted()));
  return fd;
}

// The folder that holds `path`, as a path to open: "." for a bare name.
std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Flushes the folder of `path` to the disk, so that a name just given
// there survives a power cut. Some file systems refuse to; the file's own
// bytes are on the disk all the same.
void flush_folder_of(const std::string& path) {
  const std::string folder = folder_of(path);
  const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd >= 0) {
    (void)::fsync(folder_fd);
    ::close(folder_fd);
  }
}

// Reserves the file's first `size` bytes on the disk, so that a full disk
// is known before any byte is written. A file system that cannot reserve
// (EOPNOTSUPP) is left to the writes to find it.
std::optional<OsError> reserve(int fd, uint64_t size, const HeldInterrupts& held) {
  if (size == 0) return std::nullopt;
  if (size > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return os_error(EFBIG);
  for (;;) {
    if (held.interrupted()) return os_error(EINTR);
    const int result = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
    if (result == 0 || result == EOPNOTSUPP) return std::nullopt;
    if (result != EINTR) return os_error(result);
  }
}

}  // namespace

std::optional<OsError> write_new_file(const OsString& path, uint64_t size,
                                      const PieceSource& next, const KeptAttributes& kept) {
  const HeldInterrupts held;
  // Refused at once when the name is taken, before any work.
  if (path_exists(path)) return os_error(EEXIST);
  const std::string temporary = temporary_name(path);
  // Created with the original's bits, so that it is at no moment more
  // open than they allow; the umask narrows them as for any new file.
  const mode_t mode = kept.known ? static_cast<mode_t>(kept.bits & 0777) : 0666;
  const int fd = create_new(temporary, mode, &held);
  if (fd < 0) return os_error(errno);
  std::optional<OsError> error = reserve(fd, size, held);
  if (!error) {
    error = write_pieces(size, next, [fd, &held](std::span<const uint8_t> piece) {
      return write_all(fd, piece, &held);
    });
  }
  if (!error && ::fsync(fd) != 0) error = os_error(errno);
  if (::close(fd) != 0 && !error) error = os_error(errno);
  // A hard link gives the name without replacing a file that took it
  // meanwhile; file systems without links (FAT) get a rename that will not
  // replace one either.
  if (!error && ::link(temporary.c_str(), path.c_str()) != 0) {
    const int link_error = errno;
    if (link_error == EEXIST) {
      error = os_error(EEXIST);
    } else if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
      error = os_error(errno == EINVAL || errno == ENOSYS ? link_error : errno);
    }
  }
  ::unlink(temporary.c_str());
  if (error) return error;
  // The new name itself reaches the disk with its folder.
  flush_folder_of(path);
  return std::nullopt;
}

std::optional<OsError> probe_new_file_in_folder(const OsString& path) {
  // Interrupts are held until the file is gone again.
  const HeldInterrupts held;
  const std::string temporary = temporary_name(path);
  const int fd = create_new(temporary, 0600, &held);
  if (fd < 0) return os_error(errno);
  ::close(fd);
  if (::unlink(temporary.c_str()) != 0) return os_error(errno);
  return std::nullopt;
}

std::variant<uint64_t, OsError> free_space_for_new_file(const OsString& path) {
  struct statvfs st{};
  int result;
  do {
    result = ::statvfs(folder_of(path).c_str(), &st);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return os_error(errno);
  // f_bavail, not f_bfree: the blocks that ext4 keeps for root are no
  // room for another user's copy.
  return uint64_t{st.f_bavail} * uint64_t{st.f_frsize};
}

bool path_exists(const OsString& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_folder(const OsString& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// The folder as the start of a path inside it: an empty one stays empty
// (the current folder), another gets a slash unless it has one.
std::string folder_prefix(const std::string& folder) {
  return folder.empty() || folder.back() == '/' ? folder : folder + '/';
}

}  // namespace

OsString path_in_folder(const OsString& folder, const OsString& path,
                        std::string_view ascii_suffix) {
  const size_t slash = path.rfind('/');
  return folder_prefix(folder) + (slash == std::string::npos ? path : path.substr(slash + 1)) +
         std::string(ascii_suffix);
}

std::optional<OsError> remove_file(const OsString& path) {
  if (::unlink(path.c_str()) != 0) return os_error(errno);
  return std::nullopt;
}

std::optional<OsString> user_state_folder(std::string_view ascii_name) {
  // A relative path in XDG_STATE_HOME is one to ignore, by the XDG base
  // directory rules; a relative HOME would put the state wherever the
  // program was started.
  const auto absolute = [](const char* value) { return value && value[0] == '/'; };
  if (const char* state = std::getenv("XDG_STATE_HOME"); absolute(state)) {
    return path_join(state, ascii_name);
  }
  if (const char* home = std::getenv("HOME"); absolute(home)) {
    return path_join(path_join(path_join(home, ".local"), "state"), ascii_name);
  }
  return std::nullopt;
}

std::optional<OsError> create_folders(const OsString& given) {
  // "a/b/" is the folder "a/b"; "/" stays itself.
  std::string path = given;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty() || is_folder(path)) return std::nullopt;
  if (const size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
    if (auto error = create_folders(path.substr(0, slash))) return error;
  }
  if (::mkdir(path.c_str(), 0700) == 0) return std::nullopt;
  const int code = errno;
  // Made meanwhile by another process is as good as made here; a file of
  // that name is in the way.
  if (code == EEXIST && is_folder(path)) return std::nullopt;
  return os_error(code);
}

OsString path_join(const OsString& folder, std::string_view ascii_name) {
  return folder_prefix(folder) + std::string(ascii_name);
}

OsString path_under(const OsString& folder, std::string_view utf8_relative) {
  // Names are bytes here: the UTF-8 is the name.
  return folder.empty() ? std::string(utf8_relative) : folder_prefix(folder) + std::string(utf8_relative);
}

std::optional<OsString> path_folder(const OsString& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return std::nullopt;
  return path.substr(0, slash);
}

std::variant<std::vector<uint8_t>, OsError> read_small_file(const OsString& path, size_t most) {
  auto opened = open_input_file(path);
  if (auto* error = std::get_if<OsError>(&opened)) return std::move(*error);
  InputFile& file = std::get<InputFile>(opened);
  return read_at_most(most, [&file](uint8_t* into, uint64_t want) { return read_some(file, into, want); });
}

std::optional<OsError> replace_file(const OsString& path, std::span<const uint8_t> bytes) {
  // No interrupt is held here: the last words call this too, while an
  // interrupt is ending the program.
  const std::string temporary = temporary_name(path);
  const int fd = create_new(temporary, 0600, nullptr);
  if (fd < 0) return os_error(errno);
  std::optional<OsError> error = write_all(fd, bytes, nullptr);
  if (!error && ::fsync(fd) != 0) error = os_error(errno);
  if (::close(fd) != 0 && !error) error = os_error(errno);
  if (!error && ::rename(temporary.c_str(), path.c_str()) != 0) error = os_error(errno);
  if (error) {
    ::unlink(temporary.c_str());
    return error;
  }
  flush_folder_of(path);
  return std::nullopt;
}

std::vector<FolderFile> folder_files(const OsString& folder) {
  std::vector<FolderFile> files;
  DIR* listing = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!listing) return files;
  const int folder_fd = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    // Asked of the name itself, so that a link is seen as a link.
    struct stat st{};
    if (::fstatat(folder_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    files.push_back({entry->d_name, int64_t{st.st_mtim.tv_sec}});
  }
  ::closedir(listing);
  return files;
}

FileLock::~FileLock() {
  if (handle_ == -1) return;
  (void)forget_held_lock(handle_);
  ::close(static_cast<int>(handle_));
}

void FileLock::remove() {
  if (handle_ == -1) return;
  if (const std::optional<OsString> path = forget_held_lock(handle_)) (void)::unlink(path->c_str());
  ::close(static_cast<int>(std::exchange(handle_, -1)));
}

std::variant<FileLock, OsError> try_lock_file(const OsString& path) {
  for (;;) {
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return os_error(errno);
    FileLock lock(fd);
    // flock, not fcntl's locks: it belongs to this open file, so that two
    // locks of the same process exclude each other too, and closing another
    // descriptor of the file releases nothing. The kernel drops it with the
    // last descriptor, however the process ends.
    int result;
    do {
      result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
      if (errno == EWOULDBLOCK) return FileLock{};
      return os_error(errno);
    }
    // Its holder may have removed the file between the open and the lock
    // (FileLock::remove): a lock on it excludes no one, so the file the
    // path names now is tried.
    struct stat locked{}, named{};
    if (::fstat(fd, &locked) == 0 && ::stat(path.c_str(), &named) == 0 &&
        locked.st_dev == named.st_dev && locked.st_ino == named.st_ino) {
      note_held_lock(fd, path);
      return lock;
    }
  }
}

std::optional<OsError> console_write(Stream stream, std::string_view text) {
  const int fd = stream == Stream::out ? STDOUT_FILENO : STDERR_FILENO;
  while (!text.empty()) {
    const ssize_t put = ::write(fd, text.data(), text.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (put == 0) return os_error(EIO);
    text.remove_prefix(static_cast<size_t>(put));
  }
  return std::nullopt;
}

std::optional<unsigned> terminal_columns(Stream stream) {
  const int fd = stream == Stream::out ? STDOUT_FILENO : STDERR_FILENO;
  if (!::isatty(fd)) return std::nullopt;
  struct winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80u;
  return unsigned{size.ws_col};
}

namespace {

const std::atomic<size_t>* interrupt_wipe_width = nullptr;

// Only async-signal-safe calls: write, raise.
extern "C" void wipe_and_end(int signal_number) {
  const int saved_errno = errno;
  if (const size_t width = interrupt_wipe_width ? interrupt_wipe_width->load() : 0; width > 0) {
    char blank[256];
    std::memset(blank, ' ', sizeof blank);
    blank[0] = '\r';
    size_t left = width + 1;
    while (left > 0) {
      const size_t n = left < sizeof blank ? left : sizeof blank;
      if (::write(STDERR_FILENO, blank, n) < 0) break;
      left -= n;
      blank[0] = ' ';
    }
    (void)!::write(STDERR_FILENO, "\r", 1);
  }
  // The handler was reset on entry (SA_RESETHAND): the signal, blocked
  // until this returns, then ends the process the default way.
  ::raise(signal_number);
  errno = saved_errno;
}

// The interrupts that last words are said for, and for each the handler
// that was in place before ours: where an interrupt goes once they are said.
// Null where ours is not installed. Handlers read it, so it is swapped
// whole, never written over.
constexpr int LAST_WORDS_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction handler_before_ours[std::size(LAST_WORDS_SIGNALS)];
std::atomic<const struct sigaction*> after_last_words[std::size(LAST_WORDS_SIGNALS)];

// Between run_before_interrupt_ends and wipe_line_on_interrupt, which may
// come in either order, from different threads.
std::mutex handlers_mutex;

std::atomic<const struct sigaction*>* after_last_words_of(int signal_number) {
  for (size_t i = 0; i < std::size(LAST_WORDS_SIGNALS); ++i) {
    if (LAST_WORDS_SIGNALS[i] == signal_number) return &after_last_words[i];
  }
  return nullptr;
}

const struct sigaction& wipe_action() {
  static const struct sigaction action = [] {
    struct sigaction a{};
    a.sa_handler = wipe_and_end;
    sigemptyset(&a.sa_mask);
    a.sa_flags = SA_RESETHAND;
    return a;
  }();
  return action;
}

}  // namespace

void wipe_line_on_interrupt(const std::atomic<size_t>& width) {
  interrupt_wipe_width = &width;
  const std::lock_guard lock(handlers_mutex);
  const struct sigaction& wipe = wipe_action();
  for (const int signal_number : {SIGINT, SIGTERM}) {
    // Where last words come first, the wipe comes after them.
    if (auto* after = after_last_words_of(signal_number); after && after->load()) {
      after->store(&wipe);
      continue;
    }
    struct sigaction old{};
    if (::sigaction(signal_number, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    ::sigaction(signal_number, &wipe, nullptr);
  }
}

namespace {

// Zero until the first interrupt, then its number: set once, by the
// handler, which then wakes the thread that says the last words.
std::atomic<int> first_interrupt{0};
sem_t interrupt_arrived;
// Never destroyed: an interrupt may come while the process exits.
std::function<void()>* last_words_to_say = nullptr;

// Only async-signal-safe calls: sem_post, sigaction, raise.
extern "C" void say_last_words_first(int signal_number) {
  const int saved_errno = errno;
  int none = 0;
  if (first_interrupt.compare_exchange_strong(none, signal_number)) {
    ::sem_post(&interrupt_arrived);
  } else {
    // A second interrupt, or the first once its last words are said: the
    // handler before ours takes it, when this returns (it is blocked until
    // then), and ends the process as it would have without last words.
    ::sigaction(signal_number, after_last_words_of(signal_number)->load(), nullptr);
    ::raise(signal_number);
  }
  errno = saved_errno;
}

// Where an interrupt has started last words, the program must not go on
// past it (a caller would report a write as failed, or return a status of
// its own, before the end they bring): the calling thread waits for that
// end. Where none were started, it returns.
void wait_for_last_words() {
  if (last_words_to_say == nullptr || first_interrupt.load() == 0) return;
  for (;;) ::pause();
}

void last_words_thread() {
  while (::sem_wait(&interrupt_arrived) != 0) {
  }
  (*last_words_to_say)();
  remove_held_lock_files();
  // Sent again, now to the handler in place: ours, which hands it on, or
  // write_new_file's, which holds it until its file is whole or gone.
  const int signal_number = first_interrupt.load();
  sigset_t only{};
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal_number);
}

}  // namespace

void run_before_interrupt_ends(std::function<void()> last_words) {
  last_words_to_say = new std::function<void()>(std::move(last_words));
  ::sem_init(&interrupt_arrived, 0, 0);
  std::thread(last_words_thread).detach();
  const std::lock_guard lock(handlers_mutex);
  struct sigaction ours{};
  ours.sa_handler = say_last_words_first;
  // One interrupt at a time; the program's other threads go on meanwhile,
  // their calls not cut short.
  sigemptyset(&ours.sa_mask);
  for (const int signal_number : LAST_WORDS_SIGNALS) sigaddset(&ours.sa_mask, signal_number);
  ours.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(LAST_WORDS_SIGNALS); ++i) {
    struct sigaction& before = handler_before_ours[i];
    if (::sigaction(LAST_WORDS_SIGNALS[i], nullptr, &before) != 0 || before.sa_handler == SIG_IGN) {
      continue;
    }
    after_last_words[i].store(&before);
    ::sigaction(LAST_WORDS_SIGNALS[i], &ours, nullptr);
  }
}

uint64_t current_thread_os_id() { return static_cast<uint64_t>(::syscall(SYS_gettid)); }

namespace {

// The processors of the calling thread's affinity mask, which a new
// thread inherits; none where the system will not say. The set is grown
// until it holds every processor the kernel knows of.
std::optional<unsigned> affinity_processors() {
  for (size_t cpus = 1024; cpus <= (size_t{1} << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (!set) return std::nullopt;
    const size_t size = CPU_ALLOC_SIZE(cpus);
    const bool got = ::sched_getaffinity(0, size, set) == 0;
    const int count = got ? CPU_COUNT_S(size, set) : 0;
    const int error = errno;
    CPU_FREE(set);
    if (got) return count > 0 ? std::optional<unsigned>(static_cast<unsigned>(count)) : std::nullopt;
    if (error != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

// A small text file whole, or nothing.
std::optional<std::string> read_text(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return text;
}

// Where the cgroup v2 hierarchy is mounted: /sys/fs/cgroup on most
// systems, /sys/fs/cgroup/unified beside the old hierarchies.
std::optional<std::string> cgroup2_mount() {
  const auto mounts = read_text("/proc/self/mountinfo");
  if (!mounts) return std::nullopt;
  size_t start = 0;
  while (start < mounts->size()) {
    const size_t end = std::min(mounts->find('\n', start), mounts->size());
    const std::string_view line(mounts->data() + start, end - start);
    start = end + 1;
    // "ID PARENT MAJ:MIN ROOT MOUNT_POINT OPTIONS ... - FSTYPE SOURCE ..."
    const size_t dash = line.find(" - ");
    if (dash == std::string_view::npos || !line.substr(dash + 3).starts_with("cgroup2 ")) continue;
    size_t field = 0;
    for (int skip = 0; skip < 4 && field != std::string_view::npos; ++skip) {
      field = line.find(' ', field);
      if (field != std::string_view::npos) ++field;
    }
    if (field == std::string_view::npos) continue;
    return std::string(line.substr(field, line.find(' ', field) - field));
  }
  return std::nullopt;
}

// The folders of the process's cgroup v2 and of the cgroups above it,
// nearest first; none where there is no cgroup v2.
std::vector<std::string> cgroup2_folders() {
  const auto root = cgroup2_mount();
  const auto membership = read_text("/proc/self/cgroup");
  if (!root || !membership) return {};
  // cgroup v2 is the line "0::/path".
  const size_t at = membership->starts_with("0::") ? 0 : membership->find("\n0::");
  if (at == std::string::npos) return {};
  const size_t start = membership->find("::", at) + 2;
  std::string path = membership->substr(start, membership->find('\n', start) - start);
  std::vector<std::string> folders;
  for (;;) {
    folders.push_back(*root + path);
    if (path.empty() || path == "/") break;
    path.erase(path.find_last_of('/'));
  }
  return folders;
}

// The tightest CPU quota of the process's cgroup v2 and the cgroups above
// it, which all apply; none where there is no quota or no cgroup v2.
std::optional<unsigned> cgroup_processors() {
  std::optional<unsigned> limit;
  for (const std::string& folder : cgroup2_folders()) {
    if (const auto cpu_max = read_text(folder + "/cpu.max")) {
      if (const auto n = cpu_max_processors(*cpu_max); n && (!limit || *n < *limit)) limit = n;
    }
  }
  return limit;
}

// The processors of the process's cgroup v2 cpuset: the nearest cgroup's
// that has the cpuset controller, whose effective list already holds
// those above it to theirs; none where no cgroup has one.
std::optional<unsigned> cgroup_cpuset_processors() {
  for (const std::string& folder : cgroup2_folders()) {
    if (const auto list = read_text(folder + "/cpuset.cpus.effective")) {
      if (const auto n = cpu_list_processors(*list)) return n;
    }
  }
  return std::nullopt;
}

}  // namespace

unsigned usable_processor_count() {
  const unsigned online = std::max(1u, std::thread::hardware_concurrency());
  unsigned n = affinity_processors().value_or(online);
  if (const auto quota = cgroup_processors()) n = std::min(n, *quota);
  return std::max(1u, n);
}

unsigned host_processor_count() {
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  unsigned n = online > 0 ? static_cast<unsigned>(online) : usable_processor_count();
  if (const auto cpuset = cgroup_cpuset_processors()) n = std::min(n, *cpuset);
  if (const auto quota = cgroup_processors()) n = std::min(n, *quota);
  return std::max(1u, n);
}

void* load_system_library(const char* posix_name, const wchar_t*) {
  return dlopen(posix_name, RTLD_NOW | RTLD_LOCAL);
}

void* library_function(void* library, const char* name) { return dlsym(library, name); }

}  // namespace pairmend
