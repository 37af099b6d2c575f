// Windows side of the platform layer (x86-64).
#include "platform/platform.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <cwchar>
#include <functional>
#include <optional>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <utility>

// libstdc++ on MinGW already defines NOMINMAX.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include "platform/fatal.h"
#include "platform/held_locks.h"
#include "platform/read_to_end.h"
#include "platform/texts.h"
#include "platform/write_pieces.h"

namespace pairmend {

void platform_init() {
  // Nothing to do: Windows has no SIGPIPE, a write to a closed pipe fails
  // with ERROR_NO_DATA and is reported like any other error. Output goes
  // through WriteFile, past the C runtime's text mode, so it stays raw bytes.
}

namespace {

// ERROR_DIRECTORY_NOT_SUPPORTED, which older MinGW headers lack.
constexpr DWORD DIRECTORY_NOT_SUPPORTED = 336;

// One ReadFile or WriteFile moves at most a DWORD; ask for no more than 1 GiB.
constexpr DWORD MAX_IO_PIECE = DWORD{1} << 30;

// The attributes a copy keeps of its original (write_new_file).
constexpr DWORD KEPT_ATTRIBUTES = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN;

ErrorKind kind_of_error(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND: case ERROR_PATH_NOT_FOUND: case ERROR_BAD_NETPATH:
    case ERROR_INVALID_DRIVE:
      return ErrorKind::not_found;
    case ERROR_ACCESS_DENIED: case ERROR_SHARING_VIOLATION: return ErrorKind::permission_denied;
    case DIRECTORY_NOT_SUPPORTED: return ErrorKind::is_a_directory;
    case ERROR_NOT_ENOUGH_MEMORY: case ERROR_OUTOFMEMORY: return ErrorKind::out_of_memory;
    case ERROR_OPERATION_ABORTED: return ErrorKind::interrupted;
    case ERROR_INVALID_PARAMETER: return ErrorKind::invalid_input;
    case ERROR_BROKEN_PIPE: case ERROR_NO_DATA: return ErrorKind::broken_pipe;
    case ERROR_DISK_FULL: case ERROR_HANDLE_DISK_FULL: return ErrorKind::storage_full;
    case ERROR_FILE_EXISTS: case ERROR_ALREADY_EXISTS: return ErrorKind::already_exists;
    default: return ErrorKind::other;
  }
}

// UTF-16 to UTF-8 with the given WideCharToMultiByte flags, or nothing when
// the conversion fails. The API counts in int, so long text goes in pieces,
// never cut between the two halves of a surrogate pair.
std::optional<std::string> utf16_to_utf8(std::wstring_view text, DWORD flags) {
  std::string out;
  while (!text.empty()) {
    size_t piece = std::min<size_t>(text.size(), 1u << 24);
    if (piece < text.size() && text[piece - 1] >= 0xD800 && text[piece - 1] <= 0xDBFF) --piece;
    const int in_len = static_cast<int>(piece);
    const int out_len =
        ::WideCharToMultiByte(CP_UTF8, flags, text.data(), in_len, nullptr, 0, nullptr, nullptr);
    if (out_len <= 0) return std::nullopt;
    const size_t start = out.size();
    out.resize(start + static_cast<size_t>(out_len));
    if (::WideCharToMultiByte(CP_UTF8, flags, text.data(), in_len, out.data() + start, out_len,
                              nullptr, nullptr) != out_len) {
      return std::nullopt;
    }
    text.remove_prefix(piece);
  }
  return out;
}

// The system's text for an error code. English is asked for first, as
// strerror gives in the C locale; the installed language when it is missing.
std::string system_message(DWORD code) {
  wchar_t buffer[2048];
  const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD len = ::FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                               buffer, static_cast<DWORD>(std::size(buffer)), nullptr);
  if (len == 0) {
    len = ::FormatMessageW(flags, nullptr, code, 0, buffer, static_cast<DWORD>(std::size(buffer)),
                           nullptr);
  }
  if (len == 0) return std::string(UNKNOWN_OS_ERROR_TEXT);
  // The text ends in "\r\n", which a diagnostic line must not carry.
  while (len > 0 && std::wcschr(L"\r\n ", buffer[len - 1])) --len;
  return utf16_to_utf8(std::wstring_view(buffer, len), 0).value_or(std::string(UNKNOWN_OS_ERROR_TEXT));
}

OsError os_error(DWORD code) {
  return OsError{kind_of_error(code), static_cast<int64_t>(code), system_message(code)};
}

}  // namespace

std::vector<OsString> command_line_operands(int, char**) {
  // argv holds the command line in the ANSI code page, which loses every
  // character outside it; the wide command line is what the user typed.
  int count = 0;
  wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!args) fatal_stop(os_call_failed_message(describe(os_error(::GetLastError()))));
  std::vector<OsString> operands;
  for (int i = 1; i < count; ++i) operands.emplace_back(args[i]);
  ::LocalFree(args);
  return operands;
}

std::optional<std::string> to_unicode(const OsString& operand) {
  // WC_ERR_INVALID_CHARS fails on an unpaired surrogate instead of putting
  // U+FFFD in its place.
  return utf16_to_utf8(operand, WC_ERR_INVALID_CHARS);
}

std::vector<PathUnit> path_units(const OsString& path) {
  // UTF-16 units, which may hold unpaired surrogates.
  std::vector<PathUnit> units;
  for (size_t i = 0; i < path.size(); ++i) {
    const uint32_t unit = static_cast<uint16_t>(path[i]);
    const uint32_t next = i + 1 < path.size() ? static_cast<uint16_t>(path[i + 1]) : 0;
    if (unit >= 0xD800 && unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
      units.push_back({0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00), true});
      ++i;
    } else {
      units.push_back({unit, unit < 0xD800 || unit > 0xDFFF});
    }
  }
  return units;
}

bool backslash_is_separator() { return true; }

OsString path_with_suffix(const OsString& path, std::string_view ascii_suffix) {
  OsString out = path;
  for (const char c : ascii_suffix) out += static_cast<wchar_t>(static_cast<unsigned char>(c));
  return out;
}

void BlockRelease::operator()(uint8_t* block) const {
  ::operator delete[](block, std::align_val_t{BLOCK_ALIGNMENT});
}

MemoryBlock allocate_block(uint64_t size) {
  if (size > SIZE_MAX) return MemoryBlock(nullptr, BlockRelease{size});
  return MemoryBlock(static_cast<uint8_t*>(::operator new[](static_cast<size_t>(size),
                                                            std::align_val_t{BLOCK_ALIGNMENT},
                                                            std::nothrow)),
                     BlockRelease{size});
}

namespace {

// A path whose full form is MAX_PATH characters or longer reaches the file
// system only in the \\?\ form, which takes an absolute path with nothing
// left to resolve: GetFullPathNameW makes one. Shorter paths, and paths
// already in that form or naming a device (\\.\), go as given.
std::wstring long_path_form(const std::wstring& path) {
  if (path.starts_with(L"\\\\?\\") || path.starts_with(L"\\\\.\\")) return path;
  DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return path;
  std::wstring full(size, L'\0');
  size = ::GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  if (size == 0 || size >= full.size()) return path;
  full.resize(size);
  if (full.size() < MAX_PATH) return path;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);  // \\server\share
  return L"\\\\?\\" + full;
}

}  // namespace

InputFile::~InputFile() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

namespace {

HANDLE handle_of(const InputFile& file) { return reinterpret_cast<HANDLE>(file.handle()); }

}  // namespace

std::variant<InputFile, OsError> open_input_file(const OsString& given) {
  const std::wstring path = long_path_form(given);
  const HANDLE handle =
      ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    // CreateFileW refuses a directory with ERROR_ACCESS_DENIED, which would
    // read as a permission problem; name it for what it is. Asked only
    // after the open failed, so that no other kind of file (a named pipe)
    // is opened twice.
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (code == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return os_error(DIRECTORY_NOT_SUPPORTED);
    }
    return os_error(code);
  }
  return InputFile(reinterpret_cast<intptr_t>(handle));
}

std::variant<FileFacts, OsError> file_facts(const InputFile& file) {
  const HANDLE handle = handle_of(file);
  // FILE_TYPE_UNKNOWN is also the answer for a valid handle of no known
  // kind, which need not clear the last error itself.
  ::SetLastError(NO_ERROR);
  const DWORD type = ::GetFileType(handle);
  if (const DWORD code = ::GetLastError(); type == FILE_TYPE_UNKNOWN && code != NO_ERROR) {
    return os_error(code);
  }
  FileFacts facts;
  // Pipes and consoles have no such information, and keep no attributes.
  BY_HANDLE_FILE_INFORMATION info{};
  const bool informed = ::GetFileInformationByHandle(handle, &info);
  if (informed) {
    facts.kept = {info.dwFileAttributes & KEPT_ATTRIBUTES, true};
    const FILETIME& written = info.ftLastWriteTime;
    facts.modified =
        static_cast<int64_t>((uint64_t{written.dwHighDateTime} << 32) | written.dwLowDateTime);
  }
  // A file on a disk, as the file system knows it: a volume or a disk
  // opened whole is of that type too, but has no file information.
  facts.rereadable =
      type == FILE_TYPE_DISK && informed && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  // Devices and pipes have no size; read_to_end reads them to the end all the same.
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(handle, &size) && size.QuadPart > 0) {
    facts.size = static_cast<uint64_t>(size.QuadPart);
  }
  return facts;
}

std::variant<uint64_t, OsError> read_some(InputFile& file, uint8_t* into, uint64_t want) {
  DWORD got = 0;
  const auto piece = static_cast<DWORD>(std::min<uint64_t>(want, MAX_IO_PIECE));
  if (::ReadFile(handle_of(file), into, piece, &got, nullptr)) return uint64_t{got};
  const DWORD code = ::GetLastError();
  // A pipe whose writer has closed reports its end this way.
  if (code == ERROR_BROKEN_PIPE) return uint64_t{0};
  return os_error(code);
}

std::optional<OsError> rewind_input_file(InputFile& file) { return seek_input_file(file, 0); }

std::optional<OsError> seek_input_file(InputFile& file, uint64_t offset) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) return os_error(ERROR_NEGATIVE_SEEK);
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(offset);
  if (!::SetFilePointerEx(handle_of(file), at, nullptr, FILE_BEGIN)) {
    return os_error(::GetLastError());
  }
  return std::nullopt;
}

namespace {

// A console shows text in its own code page (437 or 850 by default), not
// in UTF-8, so text for a console goes through WriteConsoleW as UTF-16:
// any script shows right whatever the code page. Pieces end on whole
// UTF-8 sequences, so no character is split between two conversions.
std::optional<OsError> write_console_utf16(HANDLE console, std::string_view text) {
  constexpr size_t PIECE = 1 << 16;
  std::wstring wide;
  while (!text.empty()) {
    size_t take = std::min(text.size(), PIECE);
    // Back up to the start of a sequence: at most three continuation bytes.
    for (size_t back = 0; back < 3 && take < text.size() &&
                          (static_cast<unsigned char>(text[take]) & 0xC0) == 0x80;
         ++back) {
      --take;
    }
    const int in = static_cast<int>(take);
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), in, nullptr, 0);
    if (n <= 0) return os_error(::GetLastError());
    wide.resize(static_cast<size_t>(n));
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), in, wide.data(), n);
    const wchar_t* at = wide.data();
    DWORD left = static_cast<DWORD>(n);
    while (left > 0) {
      DWORD put = 0;
      if (!::WriteConsoleW(console, at, left, &put, nullptr)) return os_error(::GetLastError());
      if (put == 0) return os_error(ERROR_WRITE_FAULT);
      at += put;
      left -= put;
    }
    text.remove_prefix(take);
  }
  return std::nullopt;
}

}  // namespace

namespace {

// Deletes a file of our own, read-only or not.
void delete_own_file(const wchar_t* name) {
  ::SetFileAttributesW(name, FILE_ATTRIBUTE_NORMAL);
  ::DeleteFileW(name);
}

// The temporary file write_new_file is writing, for an interrupt to
// remove: the process then ends before the file could be renamed.
std::atomic<const wchar_t*> temporary_being_written{nullptr};

BOOL WINAPI remove_temporary(DWORD) {
  if (const wchar_t* name = temporary_being_written.load()) delete_own_file(name);
  return FALSE;  // and on to the handlers before: the interrupt goes on
}

// A name in the same folder that no file has: "." + the name + a random
// tail, so that it sorts beside the output and shows what it is.
std::wstring temporary_name(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  const std::wstring folder = slash == std::wstring::npos ? L"" : path.substr(0, slash + 1);
  const std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
  std::random_device random;
  wchar_t tail[17];
  std::swprintf(tail, 17, L"%08x%08x", random(), random());
  return folder + L"." + name + L".pairmend-" + tail + L".tmp";
}

bool is_disk_full(DWORD code) { return kind_of_error(code) == ErrorKind::storage_full; }

// Reserves the file's first `size` bytes on the disk, so that a full disk
// is known before any byte is written: as allocation where the file
// system takes it, else by moving the end of the file there (and the
// file pointer back to the start).
std::optional<OsError> reserve(HANDLE file, uint64_t size) {
  if (size == 0) return std::nullopt;
  FILE_ALLOCATION_INFO allocation{};
  allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
  if (::SetFileInformationByHandle(file, FileAllocationInfo, &allocation, sizeof allocation)) {
    return std::nullopt;
  }
  if (const DWORD code = ::GetLastError(); is_disk_full(code)) return os_error(code);
  LARGE_INTEGER end{}, start{};
  end.QuadPart = static_cast<LONGLONG>(size);
  if (!::SetFilePointerEx(file, end, nullptr, FILE_BEGIN) || !::SetEndOfFile(file) ||
      !::SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) {
    return os_error(::GetLastError());
  }
  return std::nullopt;
}

// Gives the open file the attributes kept of its original, beside its own.
std::optional<OsError> set_kept_attributes(HANDLE file, const KeptAttributes& kept) {
  if (!kept.known || (kept.bits & KEPT_ATTRIBUTES) == 0) return std::nullopt;
  FILE_BASIC_INFO basic{};  // times of 0 are left as they are
  if (!::GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) {
    return os_error(::GetLastError());
  }
  basic.FileAttributes = (basic.FileAttributes & ~FILE_ATTRIBUTE_NORMAL) | (kept.bits & KEPT_ATTRIBUTES);
  basic.CreationTime.QuadPart = basic.LastAccessTime.QuadPart = 0;
  basic.LastWriteTime.QuadPart = basic.ChangeTime.QuadPart = 0;
  if (!::SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic)) {
    return os_error(::GetLastError());
  }
  return std::nullopt;
}

}  // namespace

std::optional<OsError> write_new_file(const OsString& path, uint64_t size,
                                      const PieceSource& next, const KeptAttributes& kept) {
  // Refused at once when the name is taken, before any work.
  if (path_exists(path)) return os_error(ERROR_FILE_EXISTS);
  const std::wstring temporary = temporary_name(path);
  // Shared for deletion, so that an interrupt can remove it while it is open.
  const HANDLE file = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return os_error(::GetLastError());
  temporary_being_written = temporary.c_str();
  ::SetConsoleCtrlHandler(remove_temporary, TRUE);
  std::optional<OsError> error = reserve(file, size);
  if (!error) {
    const auto write_all = [file](std::span<const uint8_t> piece) -> std::optional<OsError> {
      while (!piece.empty()) {
        const auto want = static_cast<DWORD>(std::min<size_t>(piece.size(), MAX_IO_PIECE));
        DWORD put = 0;
        if (!::WriteFile(file, piece.data(), want, &put, nullptr)) {
          return os_error(::GetLastError());
        }
        if (put == 0) return os_error(ERROR_WRITE_FAULT);
        piece = piece.subspan(put);
      }
      return std::nullopt;
    };
    error = write_pieces(size, next, write_all);
  }
  if (!error && !::FlushFileBuffers(file)) error = os_error(::GetLastError());
  // Once the content is on the disk; a read-only file can still be renamed.
  if (!error) error = set_kept_attributes(file, kept);
  ::CloseHandle(file);
  // Without MOVEFILE_REPLACE_EXISTING the move fails on a file that took
  // the name meanwhile.
  if (!error && !::MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH)) {
    error = os_error(::GetLastError());
  }
  if (error) delete_own_file(temporary.c_str());
  ::SetConsoleCtrlHandler(remove_temporary, FALSE);
  temporary_being_written = nullptr;
  return error;
}

std::optional<OsError> probe_new_file_in_folder(const OsString& path) {
  // Deleted by the system when its handle closes, which a process that
  // is interrupted or killed meanwhile does too.
  const std::wstring temporary = temporary_name(path);
  const HANDLE file =
      ::CreateFileW(temporary.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr,
                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (file == INVALID_HANDLE_VALUE) return os_error(::GetLastError());
  ::CloseHandle(file);
  return std::nullopt;
}

std::variant<uint64_t, OsError> free_space_for_new_file(const OsString& path) {
  // The folder with its separator, or a drive's colon ("C:a.iso"): what
  // GetDiskFreeSpaceExW takes; null, the current one's disk.
  const size_t end_of_folder = path.find_last_of(L"\\/:");
  const std::wstring folder =
      end_of_folder == std::wstring::npos ? std::wstring() : path.substr(0, end_of_folder + 1);
  ULARGE_INTEGER available{};
  if (!::GetDiskFreeSpaceExW(folder.empty() ? nullptr : folder.c_str(), &available, nullptr,
                             nullptr)) {
    return os_error(::GetLastError());
  }
  return uint64_t{available.QuadPart};
}

bool path_exists(const OsString& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool is_folder(const OsString& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

namespace {

// The folder as the start of a path inside it: an empty one stays empty
// (the current folder), and one that ends in a separator or a drive's
// colon ("C:") takes no other.
std::wstring folder_prefix(const std::wstring& folder) {
  if (folder.empty() || folder.back() == L'\\' || folder.back() == L'/' || folder.back() == L':') {
    return folder;
  }
  return folder + L'\\';
}

}  // namespace

OsString path_in_folder(const OsString& folder, const OsString& path,
                        std::string_view ascii_suffix) {
  // The last name follows the last separator, or a drive's colon ("C:a.iso").
  const size_t end_of_folder = path.find_last_of(L"\\/:");
  const OsString out = folder_prefix(folder) +
                       (end_of_folder == std::wstring::npos ? path : path.substr(end_of_folder + 1));
  return path_with_suffix(out, ascii_suffix);
}

std::optional<OsError> remove_file(const OsString& path) {
  if (::DeleteFileW(path.c_str())) return std::nullopt;
  const DWORD code = ::GetLastError();
  // A read-only file is removed as any other.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (code == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_READONLY) &&
      ::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY) &&
      ::DeleteFileW(path.c_str())) {
    return std::nullopt;
  }
  return os_error(code);
}

std::optional<OsString> user_state_folder(std::string_view ascii_name) {
  // Asked of the shell, which knows the folder where the environment does
  // not tell it (LOCALAPPDATA is unset for a service); DONT_VERIFY, since
  // the folder is made only when state is first saved.
  wchar_t folder[MAX_PATH];
  if (::SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_DONT_VERIFY, nullptr,
                         SHGFP_TYPE_CURRENT, folder) != S_OK ||
      folder[0] == L'\0') {
    return std::nullopt;
  }
  return path_join(folder, ascii_name);
}

std::optional<OsError> create_folders(const OsString& given) {
  // "a\\b\\" is the folder "a\\b"; a drive's root ("C:\\") keeps its separator.
  std::wstring path = given;
  while (path.size() > 1 && (path.back() == L'\\' || path.back() == L'/') &&
         path[path.size() - 2] != L':') {
    path.pop_back();
  }
  // A root, a drive or a share, which no call makes, is there or not.
  if (path.empty() || is_folder(path)) return std::nullopt;
  if (const size_t slash = path.find_last_of(L"\\/"); slash != std::wstring::npos && slash > 0) {
    if (auto error = create_folders(path.substr(0, slash + (path[slash - 1] == L':' ? 1 : 0)))) {
      return error;
    }
  }
  // The folder takes the access of the folder it is made in: under local
  // app data, the user's alone.
  if (::CreateDirectoryW(long_path_form(path).c_str(), nullptr)) return std::nullopt;
  const DWORD code = ::GetLastError();
  // Made meanwhile by another process is as good as made here; a file of
  // that name is in the way.
  if (code == ERROR_ALREADY_EXISTS && is_folder(path)) return std::nullopt;
  return os_error(code);
}

OsString path_join(const OsString& folder, std::string_view ascii_name) {
  return path_with_suffix(folder_prefix(folder), ascii_name);
}

OsString path_under(const OsString& folder, std::string_view utf8_relative) {
  std::wstring name;
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, utf8_relative.data(),
                                         static_cast<int>(utf8_relative.size()), nullptr, 0);
  if (size > 0) {
    name.resize(static_cast<size_t>(size));
    ::MultiByteToWideChar(CP_UTF8, 0, utf8_relative.data(), static_cast<int>(utf8_relative.size()),
                          name.data(), size);
  }
  // The long form (\\?\) takes no forward slashes.
  for (wchar_t& c : name) {
    if (c == L'/') c = L'\\';
  }
  return folder.empty() ? name : folder_prefix(folder) + name;
}

std::optional<OsString> path_folder(const OsString& path) {
  const size_t slash = path.find_last_of(L"\\/");
  if (slash == std::wstring::npos || slash == 0) return std::nullopt;
  return path.substr(0, slash);
}

std::variant<std::vector<uint8_t>, OsError> read_small_file(const OsString& path, size_t most) {
  // Shared for deletion too, so that another process's replace_file can
  // rename over the file while it is read.
  const HANDLE handle = ::CreateFileW(long_path_form(path).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return os_error(::GetLastError());
  InputFile file(reinterpret_cast<intptr_t>(handle));
  return read_at_most(most, [&file](uint8_t* into, uint64_t want) { return read_some(file, into, want); });
}

std::optional<OsError> replace_file(const OsString& given, std::span<const uint8_t> bytes) {
  // No console handler is set here: the last words call this too, from
  // the handler's own thread.
  const std::wstring path = long_path_form(given);
  const std::wstring temporary = temporary_name(path);
  const HANDLE file = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return os_error(::GetLastError());
  std::optional<OsError> error;
  while (!error && !bytes.empty()) {
    const auto want = static_cast<DWORD>(std::min<size_t>(bytes.size(), MAX_IO_PIECE));
    DWORD put = 0;
    if (!::WriteFile(file, bytes.data(), want, &put, nullptr)) {
      error = os_error(::GetLastError());
    } else if (put == 0) {
      error = os_error(ERROR_WRITE_FAULT);
    } else {
      bytes = bytes.subspan(put);
    }
  }
  if (!error && !::FlushFileBuffers(file)) error = os_error(::GetLastError());
  ::CloseHandle(file);
  if (!error && !::MoveFileExW(temporary.c_str(), path.c_str(),
                               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = os_error(::GetLastError());
  }
  if (error) delete_own_file(temporary.c_str());
  return error;
}

namespace {

// FILETIME counts 100 ns from 1601; Unix time counts seconds from 1970.
constexpr int64_t FILETIME_PER_SECOND = 10'000'000;
constexpr int64_t FILETIME_AT_1970 = 116'444'736'000'000'000;

int64_t unix_seconds(const FILETIME& time) {
  const auto ticks =
      static_cast<int64_t>((uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime);
  const int64_t since_1970 = ticks - FILETIME_AT_1970;
  // Down, as for a time before 1970 too.
  return since_1970 / FILETIME_PER_SECOND - (since_1970 % FILETIME_PER_SECOND < 0 ? 1 : 0);
}

}  // namespace

std::vector<FolderFile> folder_files(const OsString& folder) {
  std::vector<FolderFile> files;
  WIN32_FIND_DATAW found{};
  const std::wstring pattern = long_path_form(path_join(folder.empty() ? L"." : folder, "*"));
  const HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                           FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return files;
  do {
    // Neither folders nor links (reparse points), whatever they point to.
    if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
    files.push_back({found.cFileName, unix_seconds(found.ftLastWriteTime)});
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  return files;
}

namespace {

void release_lock(intptr_t handle) {
  const HANDLE file = reinterpret_cast<HANDLE>(handle);
  // Released at once: a lock left to the close goes when the system gets
  // to it.
  OVERLAPPED whole{};
  ::UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &whole);
  ::CloseHandle(file);
}

}  // namespace

FileLock::~FileLock() {
  if (handle_ == -1) return;
  (void)forget_held_lock(handle_);
  release_lock(handle_);
}

void FileLock::remove() {
  if (handle_ == -1) return;
  // Shared for deletion, the open file is removed once its handle closes.
  if (const std::optional<OsString> path = forget_held_lock(handle_)) (void)remove_file(*path);
  release_lock(std::exchange(handle_, -1));
}

std::variant<FileLock, OsError> try_lock_file(const OsString& path) {
  for (;;) {
    // Shared every way, so that the file itself is never what is refused:
    // only the lock excludes. It belongs to this handle, so two locks of
    // the same process exclude each other too.
    const HANDLE file = ::CreateFileW(long_path_form(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return os_error(::GetLastError());
    FileLock lock(reinterpret_cast<intptr_t>(file));
    OVERLAPPED whole{};
    if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                      MAXDWORD, &whole)) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return FileLock{};
      return os_error(code);
    }
    // Its holder may have removed the file between the open and the lock
    // (FileLock::remove): a lock on a file on its way out excludes no
    // one, so the path is tried again once this handle lets it go.
    FILE_STANDARD_INFO standard{};
    if (::GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard) &&
        !standard.DeletePending) {
      note_held_lock(reinterpret_cast<intptr_t>(file), path);
      return lock;
    }
  }
}

std::optional<OsError> console_write(Stream stream, std::string_view text) {
  const HANDLE handle =
      ::GetStdHandle(stream == Stream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  // A process started without the stream (a GUI parent, a closed handle)
  // has none to write to: the counterpart of a closed descriptor.
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return os_error(ERROR_INVALID_HANDLE);
  // Only a console has a console mode; files and pipes get the bytes as
  // they are.
  DWORD mode = 0;
  if (::GetConsoleMode(handle, &mode)) return write_console_utf16(handle, text);
  while (!text.empty()) {
    const auto want = static_cast<DWORD>(std::min<size_t>(text.size(), MAX_IO_PIECE));
    DWORD put = 0;
    if (!::WriteFile(handle, text.data(), want, &put, nullptr)) return os_error(::GetLastError());
    if (put == 0) return os_error(ERROR_WRITE_FAULT);
    text.remove_prefix(put);
  }
  return std::nullopt;
}

std::optional<unsigned> terminal_columns(Stream stream) {
  // Only a console has a mode; a file or a pipe has none.
  const HANDLE handle =
      ::GetStdHandle(stream == Stream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !::GetConsoleMode(handle, &mode)) {
    return std::nullopt;
  }
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(handle, &info)) return 80u;
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  return columns > 0 ? static_cast<unsigned>(columns) : 80u;
}

namespace {

const std::atomic<size_t>* interrupt_wipe_width = nullptr;

// Runs on a thread of its own; FALSE lets the default handler end the
// process afterwards.
BOOL WINAPI wipe_and_end(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  if (const size_t width = interrupt_wipe_width ? interrupt_wipe_width->load() : 0; width > 0) {
    std::string blank = "\r";
    blank.append(width, ' ');
    blank += '\r';
    (void)console_write(Stream::err, blank);
  }
  return FALSE;
}

}  // namespace

void wipe_line_on_interrupt(const std::atomic<size_t>& width) {
  interrupt_wipe_width = &width;
  ::SetConsoleCtrlHandler(wipe_and_end, TRUE);
}

namespace {

// Never destroyed: an interrupt may come while the process exits.
std::function<void()>* last_words_to_say = nullptr;
std::atomic<bool> last_words_begun{false};

// Runs on a thread the system starts for the event. FALSE hands the event
// on to the handlers before this one and at last to the system's, which
// ends the process, as it would have without last words. A second event
// while they are said finds them begun and goes straight on.
BOOL WINAPI say_last_words_first(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT: case CTRL_BREAK_EVENT: case CTRL_CLOSE_EVENT: case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (!last_words_begun.exchange(true)) {
        (*last_words_to_say)();
        remove_held_lock_files();
      }
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

void run_before_interrupt_ends(std::function<void()> last_words) {
  last_words_to_say = new std::function<void()>(std::move(last_words));
  // A process started with Ctrl-C ignored gets no CTRL_C_EVENT: the
  // system ignores it before any handler.
  ::SetConsoleCtrlHandler(say_last_words_first, TRUE);
}

uint64_t current_thread_os_id() { return ::GetCurrentThreadId(); }

unsigned usable_processor_count() {
  // A process confined to one processor group may run on the processors
  // of its affinity mask there. One that spans several groups has no one
  // mask; its threads may run in any of them.
  USHORT groups = 0;
  if (!::GetProcessGroupAffinity(::GetCurrentProcess(), &groups, nullptr) && groups <= 1) {
    DWORD_PTR process_mask = 0, system_mask = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) &&
        process_mask != 0) {
      return static_cast<unsigned>(std::popcount(static_cast<uint64_t>(process_mask)));
    }
  }
  // Counts the processors of every group, not only the first 64.
  const DWORD n = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  if (n > 0) return static_cast<unsigned>(n);
  return std::max(1u, std::thread::hardware_concurrency());
}

unsigned host_processor_count() {
  const DWORD n = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return n > 0 ? static_cast<unsigned>(n) : std::max(1u, std::thread::hardware_concurrency());
}

void* load_system_library(const char*, const wchar_t* windows_name) {
  // A library that is there but does not load (a damaged driver, a missing
  // dependency) is one the program does without; the loader would
  // otherwise hold the run on a message box to say so. The mode is this
  // thread's alone, and only for the load.
  const DWORD mode = ::GetThreadErrorMode();
  ::SetThreadErrorMode(mode | SEM_FAILCRITICALERRORS, nullptr);
  void* library = ::LoadLibraryExW(windows_name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  ::SetThreadErrorMode(mode, nullptr);
  return library;
}

void* library_function(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

}  // namespace pairmend
