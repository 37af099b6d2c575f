/*
 * Turns the argument list into a CheckOptions, or into a CheckStop with the text, stream and
 * status where the run ends here. One walk from left to right sorts the arguments into flags,
 * options with a value, and operands. The operands are split into sources and places only after
 * the walk, so options may stand among them. A wrong option, --help or --version ends the walk at
 * once, whatever follows it.
 */
#include "check/check_options.h"

#include <charconv>
#include <cmath>
#include <utility>

#include "apply/apply_options.h"
#include "check/check_texts.h"

namespace pairmend {

namespace {

// Converts char by char, which is right for ASCII only.
OsString os_text(std::string_view ascii) { return OsString(ascii.begin(), ascii.end()); }

bool starts_with(const OsString& arg, std::string_view ascii) {
  return arg.size() >= ascii.size() && arg.compare(0, ascii.size(), os_text(ascii)) == 0;
}

// Seconds, as a decimal number above zero.
std::optional<double> parse_seconds(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses leftovers, as in "60s". from_chars also reads "inf" and "nan", which
  // isfinite refuses; a nan would pass the comparison with zero.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value) ||
      value <= 0) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

bool path_ends_with(const OsString& path, std::string_view ascii) {
  if (path.size() < ascii.size()) return false;
  for (size_t i = 0; i < ascii.size(); ++i) {
    auto c = static_cast<uint32_t>(path[path.size() - ascii.size() + i]);
    // Only the path is folded, so `ascii` must be lower case already: "SET.PAR2" ends in ".par2".
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    if (c != static_cast<unsigned char>(ascii[i])) return false;
  }
  return true;
}

bool names_a_list(const OsString& path) {
  return path_ends_with(path, ".md5") || path_ends_with(path, ".sfv");
}

std::variant<CheckOptions, CheckStop> parse_check_options(std::span<const OsString> args,
                                                          std::string_view version) {
  const auto wrong = [](std::string_view text) {
    return CheckStop{CHECK_WRONG_OPTION, Stream::err, check_wrong_option(text)};
  };
  CheckOptions options;
  std::vector<OsString> operands;
  bool only_operands = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const OsString& arg = args[i];
    // After "--" even a second "--" is an operand.
    if (only_operands || !starts_with(arg, "-") || arg == os_text("-")) {
      operands.push_back(arg);
      continue;
    }
    if (arg == os_text("--")) {
      only_operands = true;
      continue;
    }
    if (arg == os_text("--help")) {
      return CheckStop{0, Stream::out, std::string(CHECK_USAGE) + "\n" + std::string(CHECK_HELP)};
    }
    if (arg == os_text("--version")) {
      return CheckStop{0, Stream::out,
                       std::string(CHECK_PROGRAM) + " " + std::string(version) + "\n"};
    }
    // Flags must match whole: "--json=1" falls through to the refusal below.
    bool* const flag = arg == os_text("--json")      ? &options.json
                       : arg == os_text("--dry-run") ? &options.dry_run
                       : arg == os_text("--all")     ? &options.all
                       : arg == os_text("--no-save") ? &options.no_save
                       : arg == os_text("--devices") ? &options.list_devices
                                                     : nullptr;
    if (flag) {
      *flag = true;
      continue;
    }
    std::string_view option;
    OsString value;
    constexpr std::string_view WITH_VALUES[] = {"--output", "--budget", "--device"};
    for (const std::string_view name : WITH_VALUES) {
      if (arg == os_text(name)) option = name;
    }
    if (arg == os_text("-o")) option = "-o";
    if (!option.empty()) {
      if (i + 1 == args.size()) return wrong(std::string(option) + " needs a value");
      // The next argument is the value whatever it looks like: "--output --json" names a folder
      // "--json".
      value = args[++i];
    } else {
      for (const std::string_view name : WITH_VALUES) {
        if (starts_with(arg, std::string(name) + "=")) {
          option = name;
          // Skips the name and its "=": 9 characters of "--budget=60", which leaves "60".
          value = arg.substr(name.size() + 1);
        }
      }
      if (option.empty() && starts_with(arg, "-o")) {
        option = "-o";
        value = arg.substr(2);
      }
      if (option.empty()) {
        // The refusal quotes the option, so one that has no Unicode form is taken as an operand
        // instead.
        if (const std::optional<std::string> text = to_unicode(arg)) {
          return wrong("no option " + *text);
        }
        operands.push_back(arg);
        continue;
      }
    }
    // Only --budget and --device read this text. The output folder keeps the platform's own
    // string, so a name with no Unicode form is accepted there.
    const std::optional<std::string> text = to_unicode(value);
    if (option == "--budget") {
      const std::optional<double> seconds = text ? parse_seconds(*text) : std::nullopt;
      if (!seconds) return wrong("--budget takes a number of seconds above 0");
      options.budget = *seconds;
    } else if (option == "--device") {
      const std::optional<DeviceChoice> choice = text ? parse_device_choice(*text) : std::nullopt;
      if (!choice) return wrong("--device takes cpu, all or a device's number from --devices");
      options.device = *choice;
    } else if (value.empty()) {
      // Only -o and --output get here, with an empty value as in "--output=".
      return wrong(std::string(option) + " needs a value");
    } else {
      options.output = std::move(value);
    }
  }
  if (options.list_devices) {
    if (!operands.empty()) return CheckStop{CHECK_WRONG_OPTION, Stream::err, std::string(CHECK_USAGE)};
    return options;
  }
  if (operands.empty()) return CheckStop{CHECK_WRONG_OPTION, Stream::err, std::string(CHECK_USAGE)};
  options.sources.push_back(operands[0]);
  size_t next = 1;
  // "a.md5 a.sfv disc.iso" gives two sources and one place. In "set.par2 a.sfv" the first is no
  // list, so a.sfv becomes a place.
  if (operands.size() > 1 && names_a_list(operands[0]) && names_a_list(operands[1])) {
    options.sources.push_back(operands[1]);
    next = 2;
  }
  options.places.assign(operands.begin() + static_cast<ptrdiff_t>(next), operands.end());
  return options;
}

}  // namespace pairmend
