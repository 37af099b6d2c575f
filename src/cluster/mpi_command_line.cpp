#include "cluster/mpi_command_line.h"

#include <string>
#include <string_view>
#include <utility>

#include "engine/damage.h"

namespace pairmend {

namespace {

bool starts_with(const OsString& arg, std::string_view ascii) {
  return arg.size() >= ascii.size() &&
         arg.compare(0, ascii.size(), OsString(ascii.begin(), ascii.end())) == 0;
}

}  // namespace

CommandLine parse_command_line(std::span<const OsString> args) {
  if (args.size() == 1) {
    const std::optional<std::string> text = to_unicode(args[0]);
    if (text == "--help") return {CommandLine::help, args, {}, {}};
    if (text == "--version") return {CommandLine::version, args, {}, {}};
  }
  // A wrong option counts no operands, so that the ranks' comparison of
  // their counts cannot take it for a search.
  const CommandLine wrong{CommandLine::usage, {}, {}, {}};
  std::optional<OsString> state;
  std::optional<DamageShape> damage;
  bool first = false;
  std::span<const OsString> rest = args;
  while (!rest.empty()) {
    const OsString& arg = rest[0];
    if (to_unicode(arg) == "--") {
      rest = rest.subspan(1);
      break;
    }
    if (to_unicode(arg) == "--first") {
      if (first) return wrong;
      first = true;
      rest = rest.subspan(1);
      continue;
    }
    // The option's name, and its value: the next argument, or joined to it.
    std::string_view option;
    OsString value;
    for (const std::string_view name : {"--state", "--damage"}) {
      if (to_unicode(arg) == name) {
        if (rest.size() < 2) return wrong;
        option = name;
        value = rest[1];
        rest = rest.subspan(2);
        break;
      }
      if (starts_with(arg, std::string(name) + "=")) {
        option = name;
        value = arg.substr(name.size() + 1);
        rest = rest.subspan(1);
        break;
      }
    }
    if (option.empty()) break;
    if (option == "--state") {
      // An empty path names no file, and a second one would leave a doubt
      // about which the job is saved at.
      if (value.empty() || state) return wrong;
      state = std::move(value);
    } else {
      const std::optional<std::string> text = to_unicode(value);
      const std::optional<DamageShape> shape = text ? parse_damage(*text) : std::nullopt;
      // Nor may two shapes leave a doubt about which is searched.
      if (!shape || damage) return wrong;
      damage = shape;
    }
  }
  return {rest.size() == 3 ? CommandLine::search : CommandLine::usage, rest, std::move(state),
          damage, first};
}

}  // namespace pairmend
