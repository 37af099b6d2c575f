/*
 * Turns the arguments into options, or into the text, stream and status that end the run; nothing
 * is printed here. One pass from left to right sorts each argument into operand, plain switch or
 * option with a value, and a value is parsed as soon as it is met, so the first wrong argument
 * decides the message. Operands are counted only after the pass, which lets --help and --version
 * answer however many stand beside them.
 */
#include "apply/apply_options.h"

#include <utility>

#include "apply/apply_status.h"
#include "apply/apply_texts.h"
#include "engine/damage.h"

namespace pairmend {

namespace {

// Hexadecimal with or without the prefix: "0x1f4" and "1f4" both give 1*256 + 15*16 + 4 = 500. At
// most 16 digits, leading zeros counted, fit in 64 bits, so the loop needs no overflow check. A
// bare "0x" is refused as empty.
std::optional<uint64_t> parse_offset(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  if (text.empty() || text.size() > 16) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * 16 + static_cast<uint64_t>(digit);
  }
  return value;
}

// ASCII text as an OS string, to compare arguments with.
OsString os_text(std::string_view ascii) { return OsString(ascii.begin(), ascii.end()); }

bool starts_with(const OsString& arg, std::string_view ascii) {
  return arg.size() >= ascii.size() && arg.compare(0, ascii.size(), os_text(ascii)) == 0;
}

}  // namespace

std::optional<DeviceChoice> parse_device_choice(std::string_view text) {
  if (text == "cpu") return DeviceChoice{DeviceChoice::Use::cpu, 0};
  if (text == "all") return DeviceChoice{DeviceChoice::Use::all, 0};
  // Refusing a leading zero rules out "0" as well as "01", so numbers start from 1. Four digits at
  // most keep the sum at 9999 or below. Whether such a device exists is not asked here.
  if (text.empty() || text.size() > 4 || text[0] == '0') return std::nullopt;
  unsigned number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<unsigned>(c - '0');
  }
  return DeviceChoice{DeviceChoice::Use::one, number};
}

std::variant<ApplyOptions, ApplyStop> parse_apply_options(std::span<const OsString> args,
                                                          std::string_view version) {
  const auto wrong = [](std::string_view text) {
    return ApplyStop{WRONG_OPTION, Stream::err, std::string(text) + std::string(APPLY_USAGE)};
  };
  ApplyOptions options;
  bool only_operands = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const OsString& arg = args[i];
    // Tested before any option's name, so that after "--" even "--help" is taken as an operand.
    if (only_operands || !starts_with(arg, "-") || arg == os_text("-")) {
      options.operands.push_back(arg);
      continue;
    }
    if (arg == os_text("--")) {
      only_operands = true;
      continue;
    }
    if (arg == os_text("--help")) {
      return ApplyStop{0, Stream::out, std::string(APPLY_USAGE) + std::string(APPLY_HELP)};
    }
    if (arg == os_text("--version")) return ApplyStop{0, Stream::out, apply_version_line(version)};
    if (arg == os_text("--devices")) {
      options.list_devices = true;
      continue;
    }
    if (arg == os_text("--all")) {
      options.all = true;
      continue;
    }
    if (arg == os_text("--no-save")) {
      options.no_save = true;
      continue;
    }
    if (arg == os_text("--forget")) {
      options.forget = true;
      continue;
    }
    // The option as the messages name it, and its value: the next
    // argument, or joined to it.
    std::string_view option;
    OsString value;
    constexpr std::string_view WITH_VALUES[] = {"--output", "--offset", "--device", "--damage"};
    // The view returned is the one in WITH_VALUES, not a piece of the argument, so messages and
    // the comparisons below see the bare name. An empty view means that no name matched.
    const auto named = [&](auto matches) -> std::string_view {
      for (const std::string_view name : WITH_VALUES) {
        if (matches(name)) return name;
      }
      return {};
    };
    if (arg == os_text("-o")) {
      option = "-o";
    } else {
      option = named([&](std::string_view name) { return arg == os_text(name); });
    }
    if (!option.empty()) {
      if (i + 1 == args.size()) return wrong(apply_option_needs_value(option));
      // The next argument is taken whatever it looks like: "--output --all" writes to a file named
      // "--all". Moving i on keeps the loop from reading the value again as an argument.
      value = args[++i];
    } else if (const std::string_view joined = named([&](std::string_view name) {
                 return starts_with(arg, std::string(name) + "=");
               });
               !joined.empty()) {
      option = joined;
      // The value starts past the "=": "--offset" has 8 characters, so substr(9) of
      // "--offset=0x1f4" leaves "0x1f4".
      value = arg.substr(option.size() + 1);
    } else if (starts_with(arg, "-o")) {
      option = "-o";
      // The short form has no "=" of its own: "-oout.bin" gives "out.bin", but "-o=x" gives "=x".
      value = arg.substr(2);
    } else if (const std::optional<std::string> text = to_unicode(arg)) {
      return wrong(apply_unknown_option(*text));
    } else {
      options.operands.push_back(arg);  // no option's name, and no text
      continue;
    }
    if (option == "--device") {
      const std::optional<std::string> text = to_unicode(value);
      const std::optional<DeviceChoice> choice = text ? parse_device_choice(*text) : std::nullopt;
      if (!choice) return ApplyStop{WRONG_OPTION, Stream::err, std::string(APPLY_DEVICE_MALFORMED)};
      options.device = *choice;
    } else if (option == "--damage") {
      const std::optional<std::string> text = to_unicode(value);
      options.damage = text ? parse_damage(*text) : std::nullopt;
      // Empty damage in the options means that no shape was asked for and lets the search widen,
      // so a malformed value must end the run here.
      if (!options.damage) {
        return ApplyStop{WRONG_OPTION, Stream::err, std::string(APPLY_DAMAGE_MALFORMED)};
      }
    } else if (option == "--offset") {
      const std::optional<std::string> text = to_unicode(value);
      options.offset = text ? parse_offset(*text) : std::nullopt;
      if (!options.offset) {
        return ApplyStop{WRONG_OPTION, Stream::err, std::string(APPLY_OFFSET_MALFORMED)};
      }
    } else if (value.empty()) {
      // "--output=" or "-o ''": no name to write to.
      return wrong(apply_option_needs_value(option));
    } else {
      options.output = std::move(value);
    }
  }
  // --devices takes no operands, and all else needs exactly three, --forget included, since saved
  // searches are found by file and targets. Later code relies on this when it reads operands[0]
  // without a check.
  if (options.list_devices ? !options.operands.empty() : options.operands.size() != 3) {
    return ApplyStop{WRONG_OPTION, Stream::err, std::string(APPLY_USAGE)};
  }
  return options;
}

}  // namespace pairmend
