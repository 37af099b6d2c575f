#include "cluster/mpi_command_line.h"

#include <string>
#include <string_view>
#include <utility>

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
    if (text == "--help") return {CommandLine::help, args, {}};
    if (text == "--version") return {CommandLine::version, args, {}};
  }
  // A wrong option counts no operands, so that the ranks' comparison of
  // their counts cannot take it for a search.
  const CommandLine wrong{CommandLine::usage, {}, {}};
  std::optional<OsString> state;
  std::span<const OsString> rest = args;
  while (!rest.empty()) {
    const OsString& arg = rest[0];
    if (to_unicode(arg) == "--") {
      rest = rest.subspan(1);
      break;
    }
    OsString value;
    if (to_unicode(arg) == "--state") {
      if (rest.size() < 2) return wrong;
      value = rest[1];
      rest = rest.subspan(2);
    } else if (starts_with(arg, "--state=")) {
      value = arg.substr(8);
      rest = rest.subspan(1);
    } else {
      break;
    }
    // An empty path names no file, and a second one would leave a doubt
    // about which the job is saved at.
    if (value.empty() || state) return wrong;
    state = std::move(value);
  }
  return {rest.size() == 3 ? CommandLine::search : CommandLine::usage, rest, std::move(state)};
}

}  // namespace pairmend
