// The progress line as a user at a terminal sees it: the program runs with
// standard error (and in some cases standard output) on a pseudo-terminal,
// and what it wrote there is replayed on a small model of a screen. Runs
// are made long by serving the file through a FIFO that pauses half way
// until the line has shown, however fast or slow the machine is.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "support/child_process.h"
#include "support/damaged_file.h"
#include "support/files.h"
#include "support/os_text.h"
#include "support/reference.h"
#include "support/run_program.h"
#include "support/scoped_variable.h"

namespace pairmend::test {
namespace {

using Clock = std::chrono::steady_clock;

struct TerminalRun {
  int exit_status = -1;  // -1 when a signal ended the program
  int signal = 0;
  std::string terminal;  // every byte written to the terminal, as written
  std::string out;       // standard output, when it went to a pipe
  double seconds = 0;    // from before the program was started to its end
  double first_draw = -1;  // from then until the first status line was read; -1: none
};

size_t draws(const std::string& terminal);

// How a run is interrupted once a status line is seen: not at all, by a
// signal sent to the program, or by Ctrl-C typed at the terminal, which
// the terminal echoes as "^C" before it signals the program; where `when`
// is given, once it says yes too (asked at each read from the terminal).
struct Interrupt {
  int signal = 0;
  bool typed = false;
  std::function<bool()> when = {};
};

// Runs pairmend with standard error on a pseudo-terminal of `columns`
// columns, and standard output there too or in a pipe. Output processing
// is off on the terminal, so its bytes are exactly the program's and the
// terminal's own echo.
// With `drop_root`, a run as root runs the program as nobody, for whom
// permissions count. `seen` is shown the terminal's bytes so far after
// each read from it.
TerminalRun run_on_terminal(const std::vector<std::string>& args, bool stdout_on_terminal,
                            Interrupt interrupt = {}, unsigned short columns = 80,
                            const char* program = PAIRMEND_BINARY, bool drop_root = false,
                            const std::function<void(const std::string&)>& seen = {}) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) throw std::runtime_error("pty");
  const std::string slave_path = ::ptsname(master);
  const int slave = ::open(slave_path.c_str(), O_RDWR | O_NOCTTY);
  if (slave < 0) throw std::runtime_error("pty slave");
  termios modes{};
  ::tcgetattr(slave, &modes);
  modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  ::tcsetattr(slave, TCSANOW, &modes);
  winsize size{};
  size.ws_col = columns;
  size.ws_row = 24;
  ::ioctl(slave, TIOCSWINSZ, &size);
  int out_pipe[2] = {-1, -1};
  if (!stdout_on_terminal && ::pipe(out_pipe) != 0) throw std::runtime_error("pipe");

  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  const ExecArgs argv(std::move(argv_text));

  const auto start = Clock::now();
  const pid_t pid = start_process([&] {
    if (interrupt.typed) {
      // The terminal signals its foreground job: the program's own.
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
    }
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(stdout_on_terminal ? slave : out_pipe[1], 1);
    ::dup2(slave, 2);
    if (drop_root && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(126);
    ::execv(argv.get()[0], argv.get());
  });
  ::close(slave);
  if (!stdout_on_terminal) ::close(out_pipe[1]);

  TerminalRun run;
  pollfd fds[2] = {{master, POLLIN, 0}, {stdout_on_terminal ? -1 : out_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.terminal, &run.out};
  int open_count = stdout_on_terminal ? 1 : 2;
  char buf[65536];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
        if (i == 0 && run.first_draw < 0 && draws(run.terminal) > 0) {
          run.first_draw = std::chrono::duration<double>(Clock::now() - start).count();
        }
        if (i == 0 && seen) seen(run.terminal);
        if ((interrupt.signal != 0 || interrupt.typed) && i == 0 && draws(run.terminal) > 0 &&
            (!interrupt.when || interrupt.when())) {
          if (interrupt.typed) {
            (void)!::write(master, "\x03", 1);
          } else {
            ::kill(pid, interrupt.signal);
          }
          interrupt = {};
        }
      } else {
        // The terminal reads EIO once the last process holding it has gone.
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  const ProcessEnd end = wait_for_end(pid);
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.exit_status = end.exit_status;
  run.signal = end.signal;
  return run;
}

// What a screen of `columns` columns shows after the bytes: a carriage
// return goes to the start of the line, a backspace one column back, a
// line feed to the start of the next line (as a terminal with its usual
// settings shows it), and a character after the last column to the start
// of the next line. Lines lose trailing spaces, and the text its trailing
// empty lines.
std::string screen(const std::string& bytes, size_t columns = 80) {
  std::vector<std::string> lines(1);
  size_t row = 0, col = 0;
  for (const char c : bytes) {
    if (c != '\r' && c != '\b' && c != '\n' && col == columns) {
      ++row;
      col = 0;
      if (lines.size() <= row) lines.emplace_back();
    }
    if (c == '\r') {
      col = 0;
    } else if (c == '\b') {
      if (col > 0) --col;
    } else if (c == '\n') {
      ++row;
      col = 0;
      if (lines.size() <= row) lines.emplace_back();
    } else {
      std::string& line = lines[row];
      if (line.size() <= col) line.resize(col + 1, ' ');
      line[col++] = c;
    }
  }
  std::string text;
  for (auto& line : lines) {
    line.erase(line.find_last_not_of(' ') + 1);
    text += line + '\n';
  }
  while (text.size() >= 2 && text.ends_with("\n\n")) text.pop_back();
  return text == "\n" ? "" : text;
}

// Status lines drawn: each is a carriage return followed by text. The
// carriage return that ends a wipe (after its spaces) is none.
size_t draws(const std::string& terminal) {
  size_t n = 0;
  for (size_t i = 0; i + 1 < terminal.size(); ++i) {
    const bool ends_wipe = i > 0 && terminal[i - 1] == ' ';
    if (terminal[i] == '\r' && !ends_wipe && terminal[i + 1] != ' ' && terminal[i + 1] != '\r') ++n;
  }
  return n;
}

// A random file of 1 MiB and extra_bytes, damaged in one pair.
DamagedFile damaged_file(size_t extra_bytes = 0) {
  std::vector<uint8_t> bytes((size_t{1} << 20) + extra_bytes);
  std::mt19937_64 rng(11);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  return damage_pair(std::move(bytes), 4242, 0x5A);
}

// Where standard error is no terminal, nothing shows to wait for: the
// FIFO pauses this long, past the half second after which a line would
// show. A slow machine only makes the run longer.
const auto PAUSE = std::chrono::milliseconds(1200);

// The longest a FIFO waits for a line to show, only so that a program that
// never shows one fails its test rather than hanging the suite: on any
// machine the line shows long before.
const auto LINE_WAIT = std::chrono::seconds(60);

// Lets go of a run held at the points whose markers it names (platform/
// test_hold.h) once LINE_WAIT has passed, should what the test waits for
// never show: the test then fails rather than hanging the suite.
class HoldsLetGoLate {
 public:
  explicit HoldsLetGoLate(std::vector<std::string> markers)
      : thread_([markers = std::move(markers)](std::stop_token stop) {
          std::mutex mutex;
          std::condition_variable_any wake;
          std::unique_lock lock(mutex);
          const auto never = [] { return false; };
          wake.wait_for(lock, stop, LINE_WAIT, never);
          // A hold reached later still makes its marker: removed as it comes.
          while (!stop.stop_requested()) {
            for (const std::string& marker : markers) std::filesystem::remove(marker);
            wake.wait_for(lock, stop, std::chrono::milliseconds(50), never);
          }
        }) {}

 private:
  std::jthread thread_;
};

// The status line once the first half of a 1 MiB file is in.
const std::string HALF_READ = "\rreading the file: 524 kB";

// Runs on the terminal with the file served through a FIFO that pauses half
// way until the line has been drawn `held_draws` times and has shown the
// first half read: the run lasts as long as the line needs to show,
// whatever the machine's speed. A run that is interrupted stays held until
// the interrupt has ended it, so that it cannot end by itself first.
TerminalRun run_slowly_on_terminal(const DamagedFile& d, const std::string& fifo_name, bool stdout_on_terminal,
                                   Interrupt interrupt = {}, unsigned short columns = 80,
                                   size_t held_draws = 1) {
  const std::string fifo = temp_path(fifo_name);
  FifoWriter slow(fifo, d.damaged, d.damaged.size() / 2, LINE_WAIT);
  const bool interrupted = interrupt.signal != 0 || interrupt.typed;
  return run_on_terminal({fifo, d.crc, d.md5}, stdout_on_terminal, interrupt, columns, PAIRMEND_BINARY, false,
                         [&](const std::string& terminal) {
                           if (!interrupted && draws(terminal) >= held_draws &&
                               terminal.find(HALF_READ) != std::string::npos) {
                             slow.resume();
                           }
                         });
}

// pairmend's last line on a terminal's standard error after one repair.
const std::string FOUND_ONE = "found 1 repair (pairmend-apply writes a repaired copy)\n";

TEST(ProgressLine, ShowsWhileReadingAndLeavesOnlyTheOutputOnTheScreen) {
  const DamagedFile d = damaged_file();
  const std::string regular = write_temp_file("progress-regular.bin", d.damaged);
  const auto plain = run_pairmend({regular, d.crc, d.md5});
  ASSERT_EQ(plain.exit_status, 0);
  ASSERT_NE(plain.out.find("0x1092: "), std::string::npos) << plain.out;

  // Held for several redraws, so that a line drawn too often shows it.
  const TerminalRun run = run_slowly_on_terminal(d, "progress-fifo", /*stdout_on_terminal=*/true, {}, 80, 5);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_NE(run.terminal.find(HALF_READ), std::string::npos)
      << "the line shows the stage and the bytes of a file with no size:\n" << run.terminal;
  // Wiped before the output lines and at the end: the screen holds the
  // output and, after it, the summary line alone.
  EXPECT_EQ(screen(run.terminal), plain.out + FOUND_ONE) << run.terminal;
  // At most ten a second, none in the first half second: the line cannot
  // be drawn more often than this, however the run is timed.
  EXPECT_GE(draws(run.terminal), 5u);
  EXPECT_LE(draws(run.terminal), static_cast<size_t>((run.seconds - 0.5) * 10) + 2) << run.seconds;
}

TEST(ProgressLine, StandardOutputInAPipeIsByteForByteTheSame) {
  const DamagedFile d = damaged_file();
  const std::string regular = write_temp_file("progress-regular2.bin", d.damaged);
  const auto plain = run_pairmend({regular, d.crc, d.md5});
  ASSERT_EQ(plain.exit_status, 0);

  const TerminalRun run = run_slowly_on_terminal(d, "progress-fifo2", /*stdout_on_terminal=*/false);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, plain.out);
  EXPECT_GT(draws(run.terminal), 0u) << "the run was held until the line showed";
  EXPECT_EQ(screen(run.terminal), FOUND_ONE)
      << "and it was wiped at the end, before the summary:\n" << run.terminal;
}

TEST(ProgressLine, NothingWhenStandardErrorIsNoTerminal) {
  const DamagedFile d = damaged_file();
  const std::string regular = write_temp_file("progress-regular3.bin", d.damaged);
  const auto plain = run_pairmend({regular, d.crc, d.md5});
  const std::string fifo = temp_path("progress-fifo3");
  ProgramResult piped;
  {
    FifoWriter slow(fifo, d.damaged, d.damaged.size() / 2, PAUSE);
    piped = run_pairmend({fifo, d.crc, d.md5});
  }
  EXPECT_EQ(piped.exit_status, 0);
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(piped.out, plain.out);
}

TEST(ProgressLine, NoneInTheFirstHalfSecond) {
  // Short runs stay silent: the first line is drawn half a second after
  // the program starts, or later. Timed from before the program was
  // started to the test's read of the line, a slow machine only makes the
  // time longer.
  const DamagedFile d = damaged_file();
  const TerminalRun run = run_slowly_on_terminal(d, "progress-fifo-first", /*stdout_on_terminal=*/false);
  EXPECT_EQ(run.exit_status, 0);
  ASSERT_GT(draws(run.terminal), 0u);
  EXPECT_GE(run.first_draw, 0.5);
}

TEST(ProgressLine, WipedBeforeAFatalDiagnostic) {
  // One byte more than the damaged file: odd, so the run stops once the
  // whole file is in, with the line showing.
  const DamagedFile d = damaged_file(1);
  const TerminalRun run = run_slowly_on_terminal(d, "progress-fifo4", /*stdout_on_terminal=*/true);
  EXPECT_EQ(run.exit_status, 101);
  EXPECT_GT(draws(run.terminal), 0u);
  const std::string shown = screen(run.terminal);
  // The diagnostic starts on a line of its own, which the wiped line left
  // empty, and nothing of the line is left.
  EXPECT_TRUE(shown.starts_with("\nthread 'main' (")) << shown;
  EXPECT_NE(shown.find("\nassertion `left == right` failed\n  left: 1\n right: 0\nnote: "), std::string::npos)
      << shown;
  EXPECT_EQ(shown.find("reading"), std::string::npos) << shown;
}

TEST(ProgressLine, WipedWhenTheUserInterrupts) {
  const DamagedFile d = damaged_file();
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    const TerminalRun run =
        run_slowly_on_terminal(d, "progress-fifo5", /*stdout_on_terminal=*/true, {signal_number});
    EXPECT_EQ(run.signal, signal_number) << "ended by the interrupt, as without the line";
    EXPECT_GT(draws(run.terminal), 0u);
    EXPECT_EQ(screen(run.terminal), "") << run.terminal;
  }
}

TEST(ProgressLine, WipedWhenCtrlCIsTypedAtAnyWidth) {
  // The terminal echoes "^C" after the status line before the program
  // wipes it. Were the line to reach the last columns, the echo would wrap
  // and the wipe would clear the row below, leaving the line on screen.
  // At 20 and 25 columns the line ("reading the file: 524 kB") is cut.
  const DamagedFile d = damaged_file();
  for (const unsigned short columns : {20, 25, 80}) {
    SCOPED_TRACE(columns);
    const TerminalRun run = run_slowly_on_terminal(d, "progress-fifo6", /*stdout_on_terminal=*/true,
                                                   {0, /*typed=*/true}, columns);
    EXPECT_EQ(run.signal, SIGINT);
    EXPECT_GT(draws(run.terminal), 0u);
    std::string shown = screen(run.terminal, columns);
    std::erase(shown, ' ');
    EXPECT_TRUE(shown == "^C\n" || shown.empty()) << shown << "\n" << run.terminal;
  }
}

TEST(Summary, SaysWhatTheOutputMeansOnATerminalOnly) {
  // Each with standard error on a terminal (the summary after the output)
  // and in a pipe (nothing there at all).
  const DamagedFile d = damaged_file();
  const std::string damaged = write_temp_file("summary-damaged.bin", d.damaged);
  const std::vector<uint8_t> small_intact(d.intact.begin(), d.intact.begin() + 64);
  const std::string intact = write_temp_file("summary-intact.bin", small_intact);
  const std::string small_crc = crc_hex(zlib_crc32(small_intact));
  const std::string small_md5 = hex_of(reference_md5(small_intact));
  struct Case {
    std::vector<std::string> args;
    std::string summary;
    const char* why;
  };
  const Case cases[] = {
      {{damaged, d.crc, d.md5}, FOUND_ONE, "one repair"},
      {{damaged, d.crc, std::string(32, '0')},
       "no repair: no single aligned pair gives both checksums (5 give the CRC-32);\n"
       "the damage spans more than one pair, or the MD5 is not the intact file's\n",
       "candidates, none with the MD5: both causes"},
      {{damaged, d.crc, hex_of(reference_md5(d.damaged))},
       "no repair: the MD5 given is this damaged file's own, not the intact file's\n",
       "the damaged file's own MD5 given"},
      {{intact, "00000000", small_md5},
       "no repair: no two-byte correction at an even offset gives the CRC-32\n", "no candidate"},
      {{intact, small_crc, small_md5},
       "the file already has both checksums; the lines below change nothing\n",
       "an intact file: said before its lines"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const auto piped = run_pairmend(c.args);
    const TerminalRun run = run_on_terminal(c.args, /*stdout_on_terminal=*/false);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, piped.out);
    EXPECT_EQ(screen(run.terminal), c.summary) << run.terminal;
    EXPECT_EQ(piped.err, "");
  }
  // On the terminal with the output, the intact file's summary comes first.
  const TerminalRun both = run_on_terminal({intact, small_crc, small_md5}, /*stdout_on_terminal=*/true);
  EXPECT_EQ(screen(both.terminal).rfind("checking md5 for 32 crc matches\nthe file already has both", 0), 0u)
      << both.terminal;
}

// pairmend-apply interrupted by SIGINT where a test build holds it
// (platform/test_hold.h), once the hold is reached and a status line
// shows, with its saved searches in a scratch state folder: on the
// terminal the line goes, and one line says whether the search is saved,
// as it is or is not. Off a terminal it says nothing (resume_test).
TEST(Interrupted, PairmendApplySaysWhetherTheSearchIsSaved) {
  // Three chunks of the sweep: its first boundary lies inside the file,
  // where a state is kept.
  std::vector<uint8_t> bytes(size_t{12} << 20);
  std::mt19937_64 rng(12);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  const DamagedFile d = damage_pair(std::move(bytes), size_t{10} << 20, 0x5A);
  const std::string path = write_temp_file("interrupted.bin", d.damaged);
  const std::string states = new_folder("interrupted-states");
  const ScopedVariable state_home("XDG_STATE_HOME", states.c_str());
  const std::string saved =
      "pairmend-apply: interrupted; the search is saved, and the same command continues it\n";
  const std::string not_saved = "pairmend-apply: interrupted; nothing was saved\n";
  struct Case {
    const char* why;
    std::string hold;  // the point and its count
    std::vector<std::string> options;
    const std::string& said;
  };
  const Case cases[] = {
      {"at the sweep's first chunk boundary", "sweep 4194304", {}, saved},
      {"there, with --no-save", "sweep 4194304", {"--no-save"}, not_saved},
      {"while the file is read for its CRC-32, before any state", "read 1", {}, not_saved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::filesystem::remove_all(states + "/pairmend");
    const std::string marker = temp_path("interrupted-held");
    const ScopedVariable hold("PAIRMEND_TEST_HOLD", (c.hold + " " + marker).c_str());
    const HoldsLetGoLate late({marker});
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {path, d.crc, d.md5});
    const auto held = [&] { return std::filesystem::exists(marker); };
    const TerminalRun run = run_on_terminal(args, /*stdout_on_terminal=*/false, {SIGINT, false, held},
                                            120, PAIRMEND_APPLY_BINARY);
    std::filesystem::remove(marker);
    EXPECT_EQ(run.signal, SIGINT) << "ended by the interrupt, as before";
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(screen(run.terminal, 120), c.said) << run.terminal;
    bool state = false;
    if (std::filesystem::is_directory(states + "/pairmend")) {
      for (const auto& entry : std::filesystem::directory_iterator(states + "/pairmend")) {
        state = state || entry.path().extension() == ".sweep";
      }
    }
    EXPECT_EQ(state, &c.said == &saved) << "saved as said";
  }
}

TEST(Interrupted, WhileASavedRepairIsCheckedAgainItStaysSaved) {
  // The first run's copy cannot be written: the folder it goes to is
  // removed while the run is held in its sweep. Its search stays saved,
  // over, with the repair; the next run, interrupted while it hashes that
  // repair again, says it is saved, as it is.
  std::vector<uint8_t> bytes(size_t{12} << 20);
  std::mt19937_64 rng(15);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  const DamagedFile d = damage_pair(std::move(bytes), size_t{10} << 20, 0x5A);
  const std::string path = write_temp_file("checked-again.bin", d.damaged);
  const std::string states = new_folder("checked-again-states");
  const ScopedVariable state_home("XDG_STATE_HOME", states.c_str());
  const std::string out = new_folder("checked-again-out");
  const std::string marker = temp_path("checked-again-held");
  const HoldsLetGoLate late({marker});
  {
    const ScopedVariable hold("PAIRMEND_TEST_HOLD", ("sweep 1 " + marker).c_str());
    const TerminalRun first = run_on_terminal(
        {"-o", out + "/x.img", path, d.crc, d.md5}, /*stdout_on_terminal=*/false, {}, 120,
        PAIRMEND_APPLY_BINARY, false, [&](const std::string&) {
          if (!std::filesystem::exists(marker)) return;
          std::filesystem::remove_all(out);
          std::filesystem::remove(marker);
        });
    ASSERT_EQ(first.exit_status, 3) << first.terminal;
  }
  const ScopedVariable hold("PAIRMEND_TEST_HOLD", ("sweep 4194304 " + marker).c_str());
  const auto held = [&] { return std::filesystem::exists(marker); };
  const TerminalRun second = run_on_terminal({"-o", temp_path("checked-again.img"), path, d.crc, d.md5},
                                             /*stdout_on_terminal=*/false, {SIGINT, false, held}, 120,
                                             PAIRMEND_APPLY_BINARY);
  std::filesystem::remove(marker);
  EXPECT_EQ(second.signal, SIGINT);
  EXPECT_EQ(screen(second.terminal, 120),
            "pairmend-apply: the saved search was over; its repairs are checked again from the file\n"
            "pairmend-apply: interrupted; the search is saved, and the same command continues it\n")
      << second.terminal;
  size_t sweeps = 0;
  for (const auto& entry : std::filesystem::directory_iterator(states + "/pairmend")) {
    sweeps += entry.path().extension() == ".sweep";
  }
  EXPECT_EQ(sweeps, 1u);
}

// The whole percents of the status lines of the confirming stage, in the
// order drawn: "confirming 256 candidates: 56%, ...".
std::vector<unsigned> confirming_percents(const std::string& terminal) {
  std::vector<unsigned> percents;
  for (size_t at = terminal.find("\rconfirming "); at != std::string::npos;
       at = terminal.find("\rconfirming ", at + 1)) {
    const size_t colon = terminal.find("candidates: ", at);
    const size_t end = terminal.find_first_of("\r\n", at + 1);
    if (colon == std::string::npos || colon > end) continue;
    const size_t digits = colon + std::strlen("candidates: ");
    const size_t sign = terminal.find('%', digits);
    if (sign == std::string::npos || sign > end) continue;
    percents.push_back(static_cast<unsigned>(std::stoul(terminal.substr(digits, sign - digits))));
  }
  return percents;
}

TEST(ProgressLine, AContinuedSearchCountsOnFromTheShareDone) {
  // Eight chunks, the first run interrupted at the sixth boundary: about
  // (24/32)^2 = 56% of the lanes' work is behind it. The second run, held
  // at the seventh, stands at about (28/32)^2 = 77%; counted from nothing
  // it would show what it hashed of the rest, about 46%.
  std::vector<uint8_t> bytes(size_t{32} << 20);
  std::mt19937_64 rng(13);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  const DamagedFile d = damage_pair(std::move(bytes), size_t{30} << 20, 0x5A);
  const std::string path = write_temp_file("continued.bin", d.damaged);
  const std::string states = new_folder("continued-states");
  const ScopedVariable state_home("XDG_STATE_HOME", states.c_str());
  const std::string marker = temp_path("continued-held");
  const HoldsLetGoLate late({marker});
  const std::vector<std::string> args = {path, d.crc, d.md5};
  {
    const ScopedVariable hold("PAIRMEND_TEST_HOLD", ("sweep " + std::to_string(24 << 20) + " " + marker).c_str());
    const auto held = [&] { return std::filesystem::exists(marker); };
    const TerminalRun first =
        run_on_terminal(args, /*stdout_on_terminal=*/false, {SIGINT, false, held}, 120, PAIRMEND_APPLY_BINARY);
    std::filesystem::remove(marker);
    ASSERT_EQ(first.signal, SIGINT) << first.terminal;
  }
  const ScopedVariable hold("PAIRMEND_TEST_HOLD", ("sweep " + std::to_string(28 << 20) + " " + marker).c_str());
  size_t draws_held = 0;
  unsigned while_held = 0;  // what the line showed while the run was held
  const TerminalRun second = run_on_terminal(
      args, /*stdout_on_terminal=*/false, {}, 120, PAIRMEND_APPLY_BINARY, false, [&](const std::string& terminal) {
        // Let go once two confirming lines are drawn while it is held.
        if (!std::filesystem::exists(marker)) return;
        const std::vector<unsigned> shown = confirming_percents(terminal);
        if (draws_held == 0) draws_held = shown.size() + 2;
        if (shown.size() < draws_held) return;
        while_held = shown.back();
        std::filesystem::remove(marker);
      });
  EXPECT_EQ(second.exit_status, 0) << second.terminal;
  EXPECT_EQ(second.out.rfind("0x1e00000: ", 0), 0u) << second.out;
  const std::string said = "continuing the saved search: ";
  const size_t at = second.terminal.find(said);
  ASSERT_NE(at, std::string::npos) << second.terminal;
  const unsigned behind = static_cast<unsigned>(std::stoul(second.terminal.substr(at + said.size())));
  EXPECT_GE(behind, 40u);
  EXPECT_LE(behind, 70u);
  const std::vector<unsigned> percents = confirming_percents(second.terminal);
  ASSERT_GE(percents.size(), 2u) << second.terminal;
  for (const unsigned percent : percents) EXPECT_GE(percent, behind) << second.terminal;
  EXPECT_GT(while_held, behind) << "held a chunk past the state";
  EXPECT_LT(while_held, 100u) << "held before the end";
}

TEST(ProgressLine, PairmendApplyShowsItsCopyWrittenAndReadBack) {
  // Three of the copy's pieces: held once a piece is written, and once
  // one is read back, each until the line has shown it.
  std::vector<uint8_t> bytes(size_t{12} << 20);
  std::mt19937_64 rng(14);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  const DamagedFile d = damage_pair(std::move(bytes), 4242, 0x5A);
  const std::string path = write_temp_file("copy-shown.bin", d.damaged);
  const ScopedVariable state_home("XDG_STATE_HOME", new_folder("copy-shown-states").c_str());
  const std::string written = temp_path("copy-written-held");
  const std::string read_back = temp_path("copy-read-held");
  const ScopedVariable hold("PAIRMEND_TEST_HOLD",
                            ("copy 4194304 " + written + ";check 4194304 " + read_back).c_str());
  const HoldsLetGoLate late({written, read_back});
  // Let go of each hold once a line of its stage is drawn after it began.
  const auto let_go = [](const std::string& terminal, const std::string& marker, const char* stage,
                         size_t& from) {
    if (!std::filesystem::exists(marker)) return;
    if (from == 0) from = terminal.size();
    if (terminal.find(stage, from) != std::string::npos) std::filesystem::remove(marker);
  };
  size_t writing_from = 0, reading_from = 0;
  const TerminalRun run = run_on_terminal(
      {path, d.crc, d.md5}, /*stdout_on_terminal=*/false, {}, 120, PAIRMEND_APPLY_BINARY, false,
      [&](const std::string& terminal) {
        let_go(terminal, written, "\rwriting the copy: 33%", writing_from);
        let_go(terminal, read_back, "\rreading the copy back: 33%", reading_from);
      });
  EXPECT_EQ(run.exit_status, 0) << run.terminal;
  EXPECT_NE(writing_from, 0u) << "held while the copy was written";
  EXPECT_NE(reading_from, 0u) << "held while it was read back";
  EXPECT_TRUE(run.out.starts_with("0x1092: ")) << run.out;
  EXPECT_TRUE(run.out.ends_with("\nwrote '" + path + ".repaired', and read it back: it has both checksums\n"))
      << run.out;
  EXPECT_EQ(screen(run.terminal, 120), "") << "every line wiped:\n" << run.terminal;
  EXPECT_EQ(file_bytes(path + ".repaired"), d.intact);
}

// The diagnostic with its thread id left out: the id differs from run to
// run, all else must not.
std::string without_thread_id(std::string text) {
  const size_t open = text.find("' (");
  const size_t close = text.find(") stopped at ");
  if (open != std::string::npos && close != std::string::npos && open < close) {
    text.erase(open + 3, close - open - 3);
  }
  return text;
}

// The terminal's bytes without the status lines that were drawn and then
// wiped: on a machine that stalls the program past its half second, a
// line may show before a stop, as it may in any run.
// (A loop rather than std::regex, whose inlined automaton GCC 12 warns
// about under the sanitizers.)
std::string without_status_lines(const std::string& terminal) {
  std::string out;
  size_t i = 0;
  while (i < terminal.size()) {
    // A run of "\r<line>" draws that ends in a wipe, "\r<spaces>\r", goes.
    size_t at = i;
    size_t wiped = std::string::npos;
    while (at < terminal.size() && terminal[at] == '\r') {
      size_t blank = at + 1;
      while (blank < terminal.size() && terminal[blank] == ' ') ++blank;
      if (blank > at + 1 && blank < terminal.size() && terminal[blank] == '\r') {
        wiped = blank + 1;
        break;
      }
      ++at;
      while (at < terminal.size() && terminal[at] != '\r' && terminal[at] != '\n') ++at;
    }
    if (wiped != std::string::npos) {
      i = wiped;
    } else {
      out += terminal[i++];
    }
  }
  return out;
}

TEST(Hints, FollowTheDiagnosticOnATerminalOnly) {
  // For each stop of check_operands: on a terminal, the diagnostic as it
  // is and the hint after its closing note, in one piece; on a pipe, the
  // same bytes without the hint.
  const std::string md5 = "d41d8cd98f00b204e9800998ecf8427e";
  const std::string two = write_temp_file("hint-two.bin", std::vector<uint8_t>{'a', 'b'});
  const std::string odd = write_temp_file("hint-odd.bin", std::vector<uint8_t>{'a', 'b', 'c'});
  const std::string empty = write_temp_file("hint-empty.bin", std::vector<uint8_t>{});
  const std::string shut = write_temp_file("hint-shut.bin", std::vector<uint8_t>{'a', 'b'});
  ASSERT_EQ(::chmod(shut.c_str(), 0), 0);
  const std::string missing = temp_path("hint-missing.bin");
  const std::string folder = new_folder("hint-folder");
  const std::string crc_stop = "required result was an error: crc32 is no hexadecimal number of at most 32 bits: ";
  const std::string md5_stop = "required value was absent: md5 is no digest of 32 hexadecimal digits";
  const OsText permission_denied = {"permission denied", 13, "Permission denied"};
  struct Case {
    const char* why;
    std::vector<std::string> args;
    std::string message;
    std::string hint;  // empty: none
    bool apply = false;  // pairmend-apply rather than pairmend
    bool drop_root = false;
  };
  const Case cases[] = {
      {"odd length", {odd, "0", md5}, "assertion `left == right` failed\n  left: 1\n right: 0",
       "hint: the file has 3 bytes, an odd number: pairmend mends only\n"
       "      files of even length; pairmend-apply mends a file of any length\n"},
      {"empty", {empty, "0", md5}, "assertion failed: !infile.is_empty()",
       "hint: the file is empty: nothing of it is left to mend; get the file again\n"},
      {"an MD5 and a CRC-32, swapped", {two, md5, "1234abcd"}, crc_stop + "PosOverflow",
       "hint: the operands look swapped (an MD5, then a CRC-32): give the CRC-32 first\n"},
      {"an MD5 for the CRC-32", {two, md5, md5}, crc_stop + "PosOverflow",
       "hint: the crc32 operand has 32 digits, like an MD5: give the CRC-32, 8 digits\n"},
      {"crc32 with 0x", {two, "0x1234abcd", md5}, crc_stop + "InvalidDigit",
       "hint: the crc32 operand starts with 0x: drop the 0x and give the digits alone\n"},
      {"md5 with 0x", {two, "0", "0x" + md5}, md5_stop,
       "hint: the md5 operand starts with 0x: drop the 0x and give the 32 digits alone\n"},
      {"too many digits", {two, "123456789abc", md5}, crc_stop + "PosOverflow",
       "hint: the crc32 operand has 12 hexadecimal digits; a CRC-32 has at most 8\n"},
      {"a decimal CRC-32", {two, "3735928559", md5}, crc_stop + "PosOverflow",
       "hint: too many digits for a hexadecimal CRC-32; if decimal, give it as deadbeef\n"},
      {"no digit in crc32", {two, "12g4", md5}, crc_stop + "InvalidDigit",
       "hint: character 3 of the crc32 operand is no hexadecimal digit (0-9, a-f)\n"},
      {"empty crc32", {two, "", md5}, crc_stop + "Empty",
       "hint: the crc32 operand is empty: give the intact file's CRC-32, 8 digits\n"},
      {"md5 a digit short", {two, "0", md5.substr(1)}, md5_stop,
       "hint: the md5 operand has 31 hexadecimal digits; an MD5 has 32\n"},
      {"a SHA-1 for the MD5", {two, "0", "da39a3ee5e6b4b0d3255bfef95601890afd80709"}, md5_stop,
       "hint: the md5 operand has 40 hexadecimal digits, like a SHA-1; an MD5 has 32\n"},
      {"md5sum's whole line", {two, "0", md5 + "  -"}, md5_stop,
       "hint: the md5 operand has 35 characters; an MD5 is 32 hexadecimal digits\n"},
      {"no digit in md5", {two, "0", md5.substr(0, 16) + "o" + md5.substr(17)}, md5_stop,
       "hint: character 17 of the md5 operand is no hexadecimal digit (0-9, a-f)\n"},
      {"empty md5", {two, "0", ""}, md5_stop,
       "hint: the md5 operand is empty: give the intact file's MD5, 32 digits\n"},
      {"not found", {missing, "0", md5}, read_error_message(missing, FILE_NOT_FOUND.rendered(false)),
       "hint: no file has this path; check its spelling and the folder it starts from:\n      '" + missing +
           "'\n"},
      {"a folder", {folder, "0", md5}, read_error_message(folder, IS_A_DIRECTORY.rendered(false)),
       "hint: the path names a folder: give the path of the damaged file itself\n"},
      {"permission denied (as nobody when run as root: the test's folder is its owner's alone)",
       {shut, "0", md5}, read_error_message(shut, permission_denied.rendered(false)),
       "hint: you may not read the file or a folder on its path: check the permissions\n", false, true},
      {"crc32 that is no UTF-8: the diagnostic says all, no hint", {two, "12\xff", md5},
       "required value was absent: the crc32 operand is not Unicode text", ""},
      {"pairmend-apply shares the stops and their hints", {empty, "0", md5},
       "assertion failed: !infile.is_empty()",
       "hint: the file is empty: nothing of it is left to mend; get the file again\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const TerminalRun run =
        run_on_terminal(c.args, /*stdout_on_terminal=*/false, {}, 80,
                        c.apply ? PAIRMEND_APPLY_BINARY : PAIRMEND_BINARY, c.drop_root);
    const std::string terminal = without_status_lines(run.terminal);
    EXPECT_EQ(run.exit_status, 101) << run.terminal;
    EXPECT_EQ(run.out, "");
    ASSERT_TRUE(terminal.ends_with(c.hint)) << run.terminal;
    // What comes before the hint is the whole diagnostic, its closing note last.
    ProgramResult diagnostic;
    diagnostic.err = terminal.substr(0, terminal.size() - c.hint.size());
    EXPECT_EQ(diagnostic_message(diagnostic), c.message);
    // run_pairmend runs pairmend alone, as this test's user.
    if (c.apply || c.drop_root) continue;
    const ProgramResult piped = run_pairmend(c.args);
    EXPECT_EQ(piped.exit_status, 101);
    EXPECT_EQ(diagnostic_message(piped), c.message);
    EXPECT_EQ(without_thread_id(terminal), without_thread_id(piped.err) + c.hint)
        << "on a terminal the pipe's bytes and the hint";
  }
}

}  // namespace
}  // namespace pairmend::test
