// Every fixed text of pairmend-apply's own: its usage, help and version,
// its option errors and what it says of the copy. Tests and scripts
// compare them byte for byte. The texts it shares with pairmend (the match
// line, the diagnostics of a file that cannot be read or an operand that
// is malformed) are in engine/texts.h.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace pairmend {

inline constexpr std::string_view APPLY_USAGE =
    "usage: pairmend-apply [-o|--output OUTPUT] [--offset 0xOFFSET] [--device cpu|all|N]\n"
    "                      [--damage pair|adjacent|3|4] [--all] [--no-save]\n"
    "                      infile crc32 md5\n"
    "       pairmend-apply --forget infile crc32 md5\n"
    "       pairmend-apply --devices\n";
inline constexpr std::string_view APPLY_HELP =
    "Finds the two-byte repair of infile that gives it the CRC-32 crc32 and the MD5\n"
    "md5 of the intact file, as pairmend does, and writes a repaired copy. A file\n"
    "of odd length is mended too: its last byte alone is a repair of its own.\n"
    "infile itself is never changed, and no existing file is ever replaced.\n"
    "\n"
    "  -o, --output OUTPUT  where the copy goes (default: infile with .repaired\n"
    "                       added); an existing folder gets NAME.repaired in it,\n"
    "                       NAME being infile's last name\n"
    "  --offset 0xOFFSET    of several repairs, the one whose line starts at this\n"
    "                       offset\n"
    "  --damage SHAPE       the damage searched: pair (two bytes at an even offset,\n"
    "                       as pairmend), adjacent (two adjacent bytes anywhere),\n"
    "                       3 or 4 (any run of up to 3 or 4 bytes); the wider, the\n"
    "                       longer (see below)\n"
    "  --all                confirm every candidate, as pairmend does (status 2 where\n"
    "                       several give both checksums); without it, the search\n"
    "                       stops at the first repair found, confirming the\n"
    "                       cheapest candidates (the latest in the file) first\n"
    "  --device cpu|all|N   what hashes: the processor alone, it and every GPU, or\n"
    "                       it and device N of --devices (default: it and every\n"
    "                       GPU that passes its self-test, where the file is large\n"
    "                       enough to repay starting one)\n"
    "  --devices            list the processor's lanes and every OpenCL device,\n"
    "                       each self-tested, with its rate, and stop\n"
    "  --no-save            neither continue a saved search nor save this one\n"
    "  --forget             remove the saved search of infile and these\n"
    "                       checksums, and stop\n"
    "  --help, --version\n"
    "A value also joins its option: -oOUTPUT, --output=OUTPUT, --offset=0xOFFSET,\n"
    "--device=N, --damage=SHAPE.\n"
    "-- ends the options.\n"
    "\n"
    "Without --damage, aligned pairs are searched first; where none gives both\n"
    "checksums, each wider shape that would take under 30 seconds here follows,\n"
    "until one gives a repair; on a terminal, the run then says what each wider\n"
    "shape left would take. A repair within an aligned pair prints as pairmend\n"
    "prints it; any other prints from its first changed byte to its last\n"
    "(0x1f5: 0x61 0xe7 0x02 => 0x3b 0xe7 0x03).\n"
    "\n"
    "A confirmation that would take over 3 seconds reads the file whole first (an\n"
    "MD5 that is the damaged file's own is then told at once), says on a terminal\n"
    "what it will take at most and likely, and confirms the candidates in groups\n"
    "from the end of the file, where they cost least, stopping after the group that\n"
    "gives the repair. That repair is the only one: two different corrections with\n"
    "the same MD5 would be two different files with one MD5, and for N candidates\n"
    "of a file not made for the purpose the chance of that is about N*2^-128. A\n"
    "file crafted to hold an MD5 collision is what --all is for.\n"
    "\n"
    "First a file is created in OUTPUT's folder and removed, so that a folder that\n"
    "cannot be written stops the run before the search, as does one with less room\n"
    "than infile's size. The repair found is then printed as pairmend prints it\n"
    "(0xd2: 0x20 0x37 => 0x20 0x32), and only then is the copy written: under a\n"
    "temporary name in OUTPUT's folder, its whole size reserved first, flushed to\n"
    "the disk, renamed to OUTPUT, then read back and checked against both\n"
    "checksums. If it cannot be written, nothing is left behind and the printed\n"
    "repair can be applied by hand. The copy keeps infile's permission bits,\n"
    "narrowed by the umask (not set-user-ID, set-group-ID or sticky); on Windows,\n"
    "its read-only and hidden attributes.\n"
    "\n"
    "A long search is saved every 30 seconds once it has run 30 seconds, and when\n"
    "interrupted (Ctrl-C, SIGTERM, SIGHUP, the terminal closing), in the user's\n"
    "state folder: $XDG_STATE_HOME/pairmend, else ~/.local/state/pairmend\n"
    "(%LOCALAPPDATA%\\pairmend on Windows); on a terminal, an interrupted run says\n"
    "whether it saved. The same command continues it, for the same file (by its\n"
    "length, time of change and CRC-32, wherever it is) and the same checksums, on\n"
    "any number of cores or devices, and prints what a run that was never\n"
    "interrupted prints. A search that found its repair stays saved until the copy\n"
    "is written and checked, so that after a copy that failed the same command\n"
    "(with another -o too) checks the saved repair again and writes the copy at\n"
    "once. A saved search is removed when its run ends with the copy or without a\n"
    "repair, and after 30 days unused. pairmend itself never saves.\n"
    "\n"
    "Exit status: 0 the copy was written and checked, or infile already has both\n"
    "checksums; 1 no repair gives both checksums; 2 several do (choose one with\n"
    "--offset); 3 the copy could not be written or checked (nothing is left\n"
    "behind); 64 a wrong option or number of operands; 101 infile cannot be read\n"
    "or an operand is malformed, as with pairmend.\n";
inline std::string apply_version_line(std::string_view version) {
  return "pairmend-apply " + std::string(version) + "\n";
}
// A line that starts with the name of the program that says it
// (`program`): pairmend-check searches, and chooses its device, as
// pairmend-apply does, and says the same things.
inline std::string apply_said(std::string_view program, std::string_view text) {
  std::string said(program);
  said += ": ";
  said += text;
  return said;
}
inline std::string apply_option_error(std::string_view what) {
  return "pairmend-apply: " + std::string(what) + "\n";
}
inline std::string apply_option_needs_value(std::string_view option) {
  return apply_option_error(std::string(option) + " needs a value");
}
inline std::string apply_unknown_option(std::string_view option) {
  return apply_option_error("unknown option " + std::string(option));
}
inline constexpr std::string_view APPLY_OFFSET_MALFORMED =
    "pairmend-apply: --offset takes a hexadecimal offset, as 0x1f4\n";
inline constexpr std::string_view APPLY_DAMAGE_MALFORMED =
    "pairmend-apply: --damage takes pair, adjacent, 3 or 4\n";
inline constexpr std::string_view APPLY_DEVICE_MALFORMED =
    "pairmend-apply: --device takes cpu, all, or a device's number from --devices\n";
inline std::string apply_no_such_device(std::string_view program, unsigned number,
                                        size_t devices) {
  return apply_said(program, "there is no device " + std::to_string(number) + " (" +
                                 (devices == 0 ? std::string("no OpenCL device was found")
                                               : std::to_string(devices) + " found") +
                                 "; see --devices)\n");
}
inline std::string apply_device_unusable(std::string_view program, unsigned number,
                                         std::string_view problem) {
  return apply_said(program, "device " + std::to_string(number) + " cannot be used: " +
                                 std::string(problem) + "\n");
}
// --devices: "cpu: avx512_wide lanes on 2 cores: 58.1 GB/s", then one line a
// device, "1: NAME (PLATFORM, GPU): self-test passed, 6.50 TB/s" or its
// problem. Rates are bytes hashed per second, summed over the lanes.
inline std::string apply_cpu_line(std::string_view kernel, unsigned cores, std::string_view rate) {
  return "cpu: " + std::string(kernel) + " lanes on " + std::to_string(cores) +
         (cores == 1 ? " core: " : " cores: ") + std::string(rate) + "/s\n";
}
inline std::string apply_device_line(unsigned number, std::string_view name,
                                     std::string_view platform, bool is_cpu,
                                     std::string_view state) {
  return std::to_string(number) + ": " + std::string(name) + " (" + std::string(platform) +
         (is_cpu ? ", processor" : ", GPU or accelerator") + "): " + std::string(state) + "\n";
}
// After a processor's OpenCL driver's rate, where it and the lanes
// together hash less than the lanes alone: it is not used unless chosen.
inline std::string apply_slower_than_lanes(std::string_view together, std::string_view alone) {
  return "; slower than the processor's lanes here (with them " + std::string(together) +
         "/s, against " + std::string(alone) + "/s alone)";
}
// Under a device whose kernel did not build, after the first lines of its
// build log: how many more it has.
inline std::string apply_build_log_more(size_t lines) {
  return "    (" + std::to_string(lines) + (lines == 1 ? " more line" : " more lines") +
         " of the build log)\n";
}
inline constexpr std::string_view APPLY_NO_DEVICES = "no OpenCL device found\n";
// Said on a terminal only: how the search is saved, where it is not.
inline std::string apply_resuming(std::string_view program, uint64_t percent) {
  return apply_said(program, "continuing the saved search: " + std::to_string(percent) +
                                 "% of the work was done\n");
}
inline constexpr std::string_view APPLY_SAVED_REPAIRS =
    "the saved search was over; its repairs are checked again from the file\n";
// An interrupt's last words, on a terminal only: whether the search is
// saved for the same command to continue.
inline constexpr std::string_view APPLY_INTERRUPTED_SAVED =
    "interrupted; the search is saved, and the same command continues it\n";
inline constexpr std::string_view APPLY_INTERRUPTED_NOT_SAVED = "interrupted; nothing was saved\n";
inline constexpr std::string_view APPLY_SAVE_LOCKED =
    "another run of this search is saving it; this one does not save\n";
inline constexpr std::string_view APPLY_NO_STATE_FOLDER =
    "no state folder is known (HOME is not set); the search is not saved\n";
inline std::string apply_cannot_save(std::string_view program, std::string_view quoted_path,
                                     std::string_view error) {
  return apply_said(program, "cannot save the search in " + std::string(quoted_path) + ": " +
                                 std::string(error) + "; it goes on without saving\n");
}
// --forget.
inline std::string apply_forgotten(std::string_view quoted_path) {
  return "removed the saved search " + std::string(quoted_path) + "\n";
}
inline constexpr std::string_view APPLY_NOTHING_TO_FORGET =
    "no saved search of this file and these checksums\n";
// After the repair's match line, once the copy is written and checked.
inline std::string apply_written_line(std::string_view quoted_output) {
  return "wrote " + std::string(quoted_output) + ", and read it back: it has both checksums\n";
}
inline std::string apply_already_intact(std::string_view quoted_infile) {
  return std::string(quoted_infile) + " already has both checksums: nothing to repair, nothing written\n";
}
// `widest` is the widest shape searched: the shapes nest, so it names
// them all. Aligned pairs alone keep the words they have always had.
inline std::string apply_no_crc_repair(std::string_view quoted_infile,
                                       std::string_view widest = {}) {
  return "no repair found: no " +
         (widest.empty() ? std::string("two-byte correction at an even offset")
                         : "correction of " + std::string(widest)) +
         " gives " + std::string(quoted_infile) + " the CRC-32; nothing written\n";
}
inline std::string apply_no_md5_repair(std::string_view quoted_infile, uint64_t candidates,
                                       std::string_view widest = {}) {
  return "no repair found: " + std::to_string(candidates) + " correction" +
         (candidates == 1 ? " gives " : "s give ") + std::string(quoted_infile) +
         " the CRC-32, but no single " +
         (widest.empty() ? std::string("aligned pair") : "correction of " + std::string(widest)) +
         " gives it both checksums: the damage " +
         (widest.empty() ? std::string("spans more than one pair") : std::string("is wider")) +
         ", or the MD5 is not the intact file's; nothing written\n";
}
// Said on a terminal only, after a search that stopped without a repair:
// the widest shape it searched, then each wider one it did not, what that
// would take here, and the option that searches it.
inline std::string apply_no_repair_of(std::string_view widest) {
  return "pairmend-apply: no repair of " + std::string(widest) + "; ";
}
inline std::string apply_shape_left(std::string_view shape, std::string_view about,
                                    std::string_view option) {
  return std::string(shape) + " would take " + std::string(about) + " here: " +
         std::string(option) + "\n";
}
inline constexpr std::string_view APPLY_NEXT_SHAPE_LEFT = "pairmend-apply: ";
inline std::string apply_md5_is_damaged_files(std::string_view quoted_infile) {
  return "no repair found: the MD5 given is that of " + std::string(quoted_infile) +
         " as it is now, damaged; give the MD5 the intact file had; nothing written\n";
}
inline std::string apply_no_repair_at(uint64_t offset) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(offset));
  return std::string("no repair at offset ") + text + " (the repairs found are listed above); "
         "nothing written\n";
}
inline std::string apply_several_repairs(uint64_t count) {
  return std::to_string(count) +
         " repairs give the file both checksums; nothing written: choose one with --offset\n";
}
// `error` is the OS's error in words (os_error_text).
inline std::string apply_cannot_write(std::string_view quoted_output, std::string_view error) {
  return "cannot write " + std::string(quoted_output) + ": " + std::string(error) +
         "; nothing written\n";
}
// Before the search: the folder the copy goes to has less room than the
// copy takes. `free` and `needed` as the progress line gives sizes.
inline std::string apply_no_room(std::string_view quoted_output, std::string_view quoted_folder,
                                 std::string_view free, std::string_view needed) {
  return "cannot write " + std::string(quoted_output) + ": " + std::string(quoted_folder) +
         " has " + std::string(free) + " free, and the copy takes " + std::string(needed) +
         "; nothing written\n";
}
inline std::string apply_output_exists(std::string_view quoted_output) {
  return "cannot write " + std::string(quoted_output) +
         ": a file of that name exists, and is never replaced; choose another with -o\n";
}
inline std::string apply_check_failed(std::string_view quoted_output) {
  return "the copy written to " + std::string(quoted_output) +
         " did not read back with both checksums, so it was removed; nothing written\n";
}

// Before a long confirmation, on a terminal: "1,502 candidates: at most
// about 24 min here, likely about 8 min", from the end until a repair;
// "1,502 candidates: about 24 min here" for every one (`likely` empty).
// The count is grouped by thousands, the times are about_time's.
inline std::string apply_confirm_estimate(std::string_view program, std::string_view count,
                                          std::string_view most, std::string_view likely) {
  std::string text = apply_said(program, std::string(count) + " candidates: ");
  if (likely.empty()) return text + std::string(most) + " here\n";
  return text + "at most " + std::string(most) + " here, likely " + std::string(likely) + "\n";
}

}  // namespace pairmend
