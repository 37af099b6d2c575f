// run_pairmend and the temporary files on Windows: CreateProcessW with
// UTF-16 command lines, and file names in UTF-16.
#include "support/run_program.h"
#include "support/child_process.h"
#include "support/run_program_os.h"

#include "support/windows_api.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace pairmend::test {


namespace {

// Runs the tested program as a child process and hands back its output and exit status, and makes
// the temporary folders and files that tests feed it. Text is UTF-8 on the tests' side and UTF-16
// at each system call, with widen and narrow converting between them. run_pairmend sets up the
// standard handles, starts the child suspended, applies any memory limit, resumes it, closes its
// own copies of the child's ends, and then reads until the pipes end. Failed system calls end in
// fail, which throws with the last Windows error.
[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string(what) + ": Windows error " + std::to_string(::GetLastError()));
}

// Owns one Windows handle, with null meaning none. It can be moved into a new object but not
// assigned, so run_pairmend fills an existing one by swapping or by setting h; setting h does not
// close what was there before.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  // CreateFileW reports failure as INVALID_HANDLE_VALUE where other calls give null; folding both
  // into null lets callers test h alone.
  explicit Handle(HANDLE handle) : h(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(Handle&& other) noexcept : h(other.h) { other.h = nullptr; }
  Handle& operator=(Handle&&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (h) ::CloseHandle(h);
    h = nullptr;
  }
};

// Reads a pipe to its end. A pipe whose writers have all gone reports its
// end as ERROR_BROKEN_PIPE.
void read_to_end(HANDLE pipe, std::string& sink) {
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(pipe, buf, sizeof buf, &got, nullptr)) return;
    if (got == 0) return;
    sink.append(buf, got);
  }
}

// A pipe whose write end the child inherits.
void child_writes_pipe(Handle& read_end, Handle& write_end) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!::CreatePipe(&r, &w, &inherit, 0)) fail("CreatePipe");
  // Stored before the next call that can fail, so the owners close both ends if it throws.
  read_end.h = r;
  write_end.h = w;
  // CreatePipe made both ends inheritable. A child holding the read end too would keep its own
  // pipe open, and writes to a closed pipe would not fail.
  if (!::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0)) fail("SetHandleInformation");
}

Handle open_inheritable(const std::wstring& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle h(::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, disposition,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.h) fail("CreateFileW");
  return h;
}

std::wstring program_path() {
  std::wstring path = widen(PAIRMEND_BINARY);
  for (auto& c : path) {
    if (c == L'/') c = L'\\';
  }
  return path;
}


}  // namespace

// Decodes strictly, throwing on truncated, overlong or out-of-range sequences, but lets encoded
// surrogates through so that tests can name files in invalid UTF-16. ED A0 80 becomes the single
// unit D800.
std::wstring widen(const std::string& text) {
  std::wstring out;
  const auto byte = [&](size_t i) -> unsigned {
    if (i >= text.size()) throw std::invalid_argument("truncated UTF-8 in " + text);
    return static_cast<unsigned char>(text[i]);
  };
  const auto continuation = [&](size_t i) -> unsigned {
    const unsigned b = byte(i);
    if ((b & 0xC0) != 0x80) throw std::invalid_argument("bad UTF-8 continuation in " + text);
    return b & 0x3F;
  };
  for (size_t i = 0; i < text.size();) {
    const unsigned b = byte(i);
    char32_t c = 0;
    if (b < 0x80) {
      c = b, i += 1;
    } else if (b >= 0xC2 && b < 0xE0) {
      c = ((b & 0x1F) << 6) | continuation(i + 1), i += 2;
    } else if (b >= 0xE0 && b < 0xF0) {
      c = ((b & 0x0F) << 12) | (continuation(i + 1) << 6) | continuation(i + 2), i += 3;
      if (c < 0x800) throw std::invalid_argument("overlong UTF-8 in " + text);
    } else if (b >= 0xF0 && b < 0xF5) {
      c = ((b & 0x07) << 18) | (continuation(i + 1) << 12) | (continuation(i + 2) << 6) | continuation(i + 3),
      i += 4;
      if (c < 0x10000 || c > 0x10FFFF) throw std::invalid_argument("bad four-byte UTF-8 in " + text);
    } else {
      throw std::invalid_argument("a byte that starts no UTF-8 sequence in " + text);
    }
    // UTF-16 splits what lies above 0xFFFF into two units of ten bits each. For F0 9F 98 80, c is
    // 0x1F600; less 0x10000 that is 0xF600, giving D83D and DE00.
    if (c >= 0x10000) {
      out += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<wchar_t>(c);  // a surrogate here stays a lone one
    }
  }
  return out;
}

std::string narrow(std::wstring_view text) {
  std::string out;
  // Writes the lead byte with the top bits, then six bits per continuation byte. For 0xE9 with one
  // continuation byte: C0 | 3 is C3, then 80 | 29 is A9.
  const auto put = [&](char32_t c, int continuation_bytes, unsigned lead) {
    out += static_cast<char>(lead | (c >> (6 * continuation_bytes)));
    for (int k = continuation_bytes - 1; k >= 0; --k) out += static_cast<char>(0x80 | ((c >> (6 * k)) & 0x3F));
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // A high surrogate joins with the next unit only if that is a low one; otherwise it is encoded
    // alone in three bytes, which widen accepts back.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(text[i + 1]) - 0xDC00);
      ++i;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      put(c, 1, 0xC0);
    } else if (c < 0x10000) {
      put(c, 2, 0xE0);  // a lone surrogate too
    } else {
      put(c, 3, 0xF0);
    }
  }
  return out;
}

std::wstring windows_command_line(const std::wstring& program, const std::vector<std::wstring>& args) {
  // The program name ends at the closing quote, with no backslash rules:
  // a path holds no quote.
  std::wstring line = L"\"" + program + L"\"";
  for (const auto& arg : args) {
    // Every argument is quoted. Inside quotes, backslashes are literal
    // unless a run of them meets a quote: then 2n of them give n, and one
    // more makes the quote a literal one.
    line += L" \"";
    // Backslashes are counted, not written, until the next character shows whether they need
    // doubling. The argument a\"b has a run of one before the quote, so three are written: a\\\"b.
    // An empty argument still yields a pair of quotes and keeps its place.
    size_t backslashes = 0;
    for (const wchar_t c : arg) {
      if (c == L'\\') {
        ++backslashes;
        continue;
      }
      if (c == L'"') {
        line.append(2 * backslashes + 1, L'\\');
      } else {
        line.append(backslashes, L'\\');
      }
      backslashes = 0;
      line += c;
    }
    // The closing quote follows: double the run before it.
    line.append(2 * backslashes, L'\\');
    line += L'"';
  }
  return line;
}

ProgramResult run_pairmend(const std::vector<std::string>& args, const RunOptions& options) {
  if (options.stdout_to == StdoutTo::dev_full) {
    throw std::invalid_argument("Windows has no device whose writes fail as the full disk does");
  }
  if (options.stdout_to == StdoutTo::unread_pipe || options.stdout_to == StdoutTo::pipe_with_room ||
      options.environment || options.signal_after_first_line != 0 ||
      !options.read_only_mount.empty()) {
    throw std::invalid_argument("an option that only POSIX runs have");
  }
  Handle out_read, out_write, err_read, err_write;
  child_writes_pipe(err_read, err_write);
  switch (options.stdout_to) {
    case StdoutTo::pipe: child_writes_pipe(out_read, out_write); break;
    case StdoutTo::closed_pipe:
      child_writes_pipe(out_read, out_write);
      // Closed before the child starts, so its writes to standard output meet a pipe with no
      // reader. The null handle also makes the read below skip it.
      out_read.reset();
      break;
    case StdoutTo::read_only: {
      // Opened for reading alone, so the child gets a valid handle that refuses writes.
      Handle h = open_inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
      std::swap(out_write.h, h.h);
      break;
    }
    case StdoutTo::file: {
      Handle h = open_inheritable(widen(options.stdout_file), GENERIC_WRITE, CREATE_ALWAYS);
      std::swap(out_write.h, h.h);
      break;
    }
    // Already refused above with an exception.
    case StdoutTo::dev_full:
    case StdoutTo::unread_pipe:
    case StdoutTo::pipe_with_room: break;
  }
  Handle in = open_inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);

  std::vector<std::wstring> wide_args;
  for (const auto& a : args) wide_args.push_back(widen(a));
  const std::wstring program = program_path();
  std::wstring line = windows_command_line(program, wide_args);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in.h;
  startup.hStdOutput = out_write.h;
  startup.hStdError = err_write.h;

  // Declared outside the block because the limit below kills the child when the last job handle
  // closes: it must stay open until the child has been waited for.
  Handle job;
  if (options.address_space_limit) {
    job.h = ::CreateJobObjectW(nullptr, nullptr);
    if (!job.h) fail("CreateJobObjectW");
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_PROCESS_MEMORY | JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    limits.ProcessMemoryLimit = static_cast<SIZE_T>(*options.address_space_limit);
    if (!::SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      fail("SetInformationJobObject");
    }
  }

  PROCESS_INFORMATION process{};
  // Suspended, so the job's limit holds before the first instruction.
  if (!create_process(program.c_str(), line, CREATE_SUSPENDED | CREATE_NO_WINDOW, startup, process)) {
    fail("CreateProcessW");
  }
  Handle process_handle(process.hProcess);
  Handle thread_handle(process.hThread);
  // A child that never got its limit is ended here, since it is still suspended and would
  // otherwise stay behind forever.
  if (job.h && !::AssignProcessToJobObject(job.h, process.hProcess)) {
    ::TerminateProcess(process.hProcess, 1);
    fail("AssignProcessToJobObject");
  }
  ::ResumeThread(process.hThread);
  // Only the child may hold the write ends now, so the reads end when it does.
  out_write.reset();
  err_write.reset();
  in.reset();

  ProgramResult result;
  // Both pipes must be drained at once: a child blocked on a full error pipe would never end its
  // output, and reading one after the other could hang. Each thread fills its own string, and the
  // join comes before the result is used.
  std::thread err_reader([&] { read_to_end(err_read.h, result.err); });
  if (out_read.h) read_to_end(out_read.h, result.out);
  err_reader.join();
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.hProcess, &code)) fail("GetExitCodeProcess");
  // Codes above the int range turn negative: 0xC0000005, an access violation, reads as
  // -1073741819.
  result.exit_status = static_cast<int>(code);
  return result;
}

bool running_under_wine() {
  // Wine's ntdll exports this function and Windows' own does not. The answer is worked out once
  // and kept.
  static const bool wine = [] {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

std::filesystem::path os::make_temp_dir() {
  // The process id and a tick count: unique among the tests running at once.
  for (unsigned attempt = 0;; ++attempt) {
    const auto candidate = std::filesystem::temp_directory_path() /
                           ("pairmend-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
                            std::to_string(::GetTickCount64() + attempt));
    // Creating the folder is itself the test for a free name, so two processes cannot both take
    // one.
    if (::CreateDirectoryW(candidate.c_str(), nullptr)) return candidate;
    // A taken name moves on to the next number, for attempts 0 to 101; any other error stops at
    // once.
    if (::GetLastError() != ERROR_ALREADY_EXISTS || attempt > 100) fail("CreateDirectoryW");
  }
}

// Tests name files in UTF-8; the file system names them in UTF-16.
std::filesystem::path os::path_of(const std::string& text) { return std::filesystem::path(widen(text)); }

std::string os::text_of(const std::filesystem::path& path) { return narrow(path.native()); }

std::string write_temp_file(const std::string& name, std::span<const uint8_t> bytes) {
  const std::string path = temp_path(name);
  // Straight to CreateFileW: the C runtime would refuse a name that is not
  // valid UTF-16, which tests of such names need.
  Handle file(::CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                            nullptr));
  if (!file.h) fail(("cannot create " + path).c_str());
  // Empty input skips the loop and leaves an empty file. Each turn advances by what was really
  // written, not by what was asked.
  for (std::span<const uint8_t> rest = bytes; !rest.empty();) {
    DWORD put = 0;
    // WriteFile takes a 32-bit count, so larger inputs go in pieces of at most 1 GiB.
    const auto want = static_cast<DWORD>(std::min<size_t>(rest.size(), size_t{1} << 30));
    if (!::WriteFile(file.h, rest.data(), want, &put, nullptr)) fail(("cannot write " + path).c_str());
    rest = rest.subspan(put);
  }
  return path;
}

}  // namespace pairmend::test
