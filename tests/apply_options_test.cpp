// pairmend-apply's command line, read as getopt-style tools read theirs.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "apply/apply_options.h"
#include "apply/apply_texts.h"
#include "platform/platform.h"
#include "support/run_program.h"

namespace pairmend {
namespace {

using test::os_arg;
using test::os_args;

// The text expected where an option is unknown or lacks its value: the error on a line of its own,
// then the usage. A malformed --offset or --damage value is answered with its own constant
// instead, and a wrong count of operands with the usage alone.
std::string usage_after(std::string_view error) {
  return "pairmend-apply: " + std::string(error) + "\n" + std::string(APPLY_USAGE);
}

// One command line and what the parser must make of it. Whether `status` is set decides which half
// is compared; the other half keeps fillers that no check reads. The rows are built by options()
// and stop(), so a row cannot set both halves.
struct ParseCase {
  std::vector<OsString> args;
  // Either the options...
  std::optional<OsString> output;
  // Empty where --offset is not given. Its digits are hexadecimal with or without 0x: the rows
  // with 1F4 and 0x1f4 both expect 500.
  std::optional<uint64_t> offset;
  std::vector<OsString> operands;
  // ...or the stop, when status is set.
  std::optional<int> status;
  Stream stream = Stream::err;
  std::string text;
  const char* why = "";
};

ParseCase options(std::vector<OsString> args, std::optional<OsString> output,
                  std::optional<uint64_t> offset, std::vector<OsString> operands, const char* why) {
  // The values go by position, in the order ParseCase declares its members, so a member added or
  // moved there must be matched here and in stop(). The empty status is what marks the row as
  // taken.
  return {std::move(args), std::move(output), offset, std::move(operands), {}, Stream::err, {}, why};
}

ParseCase stop(std::vector<OsString> args, int status, Stream stream, std::string text,
               const char* why) {
  // Output, offset and operands stay empty, since a stop carries none of them; the status is set
  // even when it is 0.
  return {std::move(args), {}, {}, {}, status, stream, std::move(text), why};
}

// Runs each row through the parser and compares the whole outcome, so an option wrongly taken
// fails as surely as one missed. The rows fix how values are attached, that options may stand
// among the operands, what -- ends, and that --help wins over an unknown option after it.
TEST(ParseApplyOptions, AsGetoptStyleToolsTakeThem) {
  const auto abc = os_args({"a", "b", "c"});
  // --help prints the usage and then the longer help, on standard output with status 0, unlike the
  // refusals, which go to standard error with 64.
  const std::string help = std::string(APPLY_USAGE) + std::string(APPLY_HELP);
  const ParseCase cases[] = {
      options(os_args({"a", "b", "c"}), {}, {}, abc, "operands alone"),
      options(os_args({"-o", "x", "a", "b", "c"}), os_arg("x"), {}, abc, "-o FILE"),
      options(os_args({"-ox", "a", "b", "c"}), os_arg("x"), {}, abc, "-oFILE"),
      options(os_args({"--output", "x", "a", "b", "c"}), os_arg("x"), {}, abc, "--output FILE"),
      options(os_args({"--output=x", "a", "b", "c"}), os_arg("x"), {}, abc, "--output=FILE"),
      options(os_args({"--output=a=b", "a", "b", "c"}), os_arg("a=b"), {}, abc,
              "only the first = divides"),
      options(os_args({"a", "-o", "-x", "b", "c"}), os_arg("-x"), {}, abc,
              "the next argument is the value, whatever it is"),
      options(os_args({"-o", "x", "--output=y", "a", "b", "c"}), os_arg("y"), {}, abc,
              "the last of a repeated option counts"),
      options(os_args({"--offset", "1F4", "a", "b", "c"}), {}, 0x1f4, abc, "--offset N"),
      options(os_args({"--offset=0x1f4", "a", "b", "c"}), {}, 0x1f4, abc, "--offset=N"),
      options(os_args({"--", "-o", "--offset=1", "c"}), {}, {}, os_args({"-o", "--offset=1", "c"}),
              "-- ends the options"),
      options(os_args({"-o", "x", "--", "--", "b", "c"}), os_arg("x"), {}, os_args({"--", "b", "c"}),
              "a second -- is an operand"),
      options(os_args({"a", "-", "c"}), {}, {}, os_args({"a", "-", "c"}), "- alone is an operand"),
      stop(os_args({"a", "b", "c", "-o"}), 64, Stream::err, usage_after("-o needs a value"),
           "-o at the end"),
      stop(os_args({"a", "b", "c", "--output"}), 64, Stream::err,
           usage_after("--output needs a value"), "--output at the end"),
      stop(os_args({"a", "b", "c", "--offset"}), 64, Stream::err,
           usage_after("--offset needs a value"), "--offset at the end"),
      stop(os_args({"--output=", "a", "b", "c"}), 64, Stream::err,
           usage_after("--output needs a value"), "--output= names no file"),
      stop(os_args({"-o", "", "a", "b", "c"}), 64, Stream::err, usage_after("-o needs a value"),
           "-o '' names no file"),
      stop(os_args({"--offset=", "a", "b", "c"}), 64, Stream::err,
           std::string(APPLY_OFFSET_MALFORMED), "--offset= with no number"),
      stop(os_args({"--offset=zz", "a", "b", "c"}), 64, Stream::err,
           std::string(APPLY_OFFSET_MALFORMED), "--offset=zz"),
      stop(os_args({"--offset", "0x", "a", "b", "c"}), 64, Stream::err,
           std::string(APPLY_OFFSET_MALFORMED), "--offset 0x"),
      stop(os_args({"-x", "a", "b", "c"}), 64, Stream::err, usage_after("unknown option -x"),
           "an unknown option"),
      stop(os_args({"--outputx", "a", "b", "c"}), 64, Stream::err,
           usage_after("unknown option --outputx"), "no option's name is a prefix of another"),
      stop(os_args({"--help=1", "a", "b", "c"}), 64, Stream::err,
           usage_after("unknown option --help=1"), "--help takes no value"),
      stop(os_args({"a", "b"}), 64, Stream::err, std::string(APPLY_USAGE), "two operands"),
      stop(os_args({"a", "b", "c", "d"}), 64, Stream::err, std::string(APPLY_USAGE),
           "four operands"),
      stop(os_args({"--help", "-x"}), 0, Stream::out, help, "--help before anything wrong"),
      stop(os_args({"--version"}), 0, Stream::out, "pairmend-apply 9.8.7\n", "--version"),
  };
  for (const ParseCase& c : cases) {
    // The version is an argument of the parser, so the --version row can expect "pairmend-apply
    // 9.8.7" whatever the program's real version is. `got` has to outlive `s` and `o`, which point
    // into it.
    const auto got = parse_apply_options(c.args, "9.8.7");
    // Tests whether a status is there, not its value: the --help and --version rows expect 0 and
    // must still take this branch.
    if (c.status) {
      const auto* s = std::get_if<ApplyStop>(&got);
      // ASSERT, not EXPECT, because the next lines read through the pointer; it ends the test at
      // this row, and `why` tells which one it was.
      ASSERT_NE(s, nullptr) << c.why;
      EXPECT_EQ(s->status, *c.status) << c.why;
      EXPECT_EQ(s->stream, c.stream) << c.why;
      EXPECT_EQ(s->text, c.text) << c.why;
    } else {
      const auto* o = std::get_if<ApplyOptions>(&got);
      ASSERT_NE(o, nullptr) << c.why;
      // Both sides are optionals, so a row without -o also checks that no output was made up.
      EXPECT_EQ(o->output, c.output) << c.why;
      EXPECT_EQ(o->offset, c.offset) << c.why;
      EXPECT_EQ(o->operands, c.operands) << c.why;
    }
  }
}

// The values of --device, and --devices, which turns the usual operand count around: alone it is
// taken, with three operands it is refused.
TEST(ParseApplyOptions, DeviceChoices) {
  using Use = DeviceChoice::Use;
  struct Case {
    std::vector<std::string> args;
    // The number counts only for Use::one, as in {one, 12} for "12"; the other choices expect 0.
    std::optional<DeviceChoice> device;  // none: refused with 64
    bool list = false;
    const char* why;
  };
  const Case cases[] = {
      {{"a", "b", "c"}, DeviceChoice{Use::automatic, 0}, false, "none given: the default"},
      {{"--device", "cpu", "a", "b", "c"}, DeviceChoice{Use::cpu, 0}, false, "the processor alone"},
      {{"--device=all", "a", "b", "c"}, DeviceChoice{Use::all, 0}, false, "joined"},
      {{"--device", "12", "a", "b", "c"}, DeviceChoice{Use::one, 12}, false, "a number"},
      {{"--device", "1", "--device", "cpu", "a", "b", "c"}, DeviceChoice{Use::cpu, 0}, false,
       "the last counts"},
      {{"--devices"}, DeviceChoice{Use::automatic, 0}, true, "the list, without operands"},
      {{"--device", "0", "a", "b", "c"}, std::nullopt, false, "devices count from 1"},
      {{"--device", "01", "a", "b", "c"}, std::nullopt, false, "no leading zero"},
      {{"--device", "CPU", "a", "b", "c"}, std::nullopt, false, "names are lower case"},
      {{"--device", "99999", "a", "b", "c"}, std::nullopt, false, "no such number of devices"},
      {{"--device=", "a", "b", "c"}, std::nullopt, false, "empty"},
      {{"--devices", "a", "b", "c"}, std::nullopt, false, "the list takes no operands"},
  };
  for (const Case& c : cases) {
    std::vector<OsString> args;
    for (const std::string& a : c.args) args.push_back(os_arg(a));
    const auto got = parse_apply_options(args, "1");
    const auto* o = std::get_if<ApplyOptions>(&got);
    // For a refused row only the status is compared, so the wording of these messages is not fixed
    // here. `o` is checked further down, as it is null for these rows.
    if (!c.device) {
      const auto* stop = std::get_if<ApplyStop>(&got);
      ASSERT_NE(stop, nullptr) << c.why;
      EXPECT_EQ(stop->status, 64) << c.why;
      continue;
    }
    ASSERT_NE(o, nullptr) << c.why;
    EXPECT_EQ(o->device.use, c.device->use) << c.why;
    // After "--device 1 --device cpu" this must be 0: the later choice replaces the earlier one
    // whole, with no number left over.
    EXPECT_EQ(o->device.number, c.device->number) << c.why;
    EXPECT_EQ(o->list_devices, c.list) << c.why;
  }
}

// The values of --damage. Without the option the result stays empty rather than naming a default
// shape, so whoever uses the options can tell "not given" from "pair".
TEST(ParseApplyOptions, DamageShapes) {
  using enum DamageShape;
  // The whole text expected for a value that names no shape, with no usage after it; a missing
  // value and an unknown option still get usage_after().
  const std::string malformed(APPLY_DAMAGE_MALFORMED);
#ifdef _WIN32
  const OsString not_text = std::wstring(1, wchar_t(0xD800));  // an unpaired surrogate
#else
  const OsString not_text = "\xff";  // no UTF-8
#endif
  struct Case {
    // Already in the platform's type, unlike the other tables' plain strings, because the last row
    // holds a value that is no text.
    std::vector<OsString> args;
    std::optional<DamageShape> damage;  // where the options are taken
    // Empty marks a row whose options are taken, so a refused row has to give its text.
    std::string stop = {};              // where not: the text, with status 64
    const char* why = "";
  };
  const Case cases[] = {
      {os_args({"a", "b", "c"}), std::nullopt, {}, "none given: pairs, then wider where cheap"},
      {os_args({"--damage", "pair", "a", "b", "c"}), pair, {}, "pair, apart"},
      {os_args({"--damage=adjacent", "a", "b", "c"}), adjacent, {}, "adjacent, joined"},
      {os_args({"a", "--damage", "3", "b", "c"}), up_to_3, {}, "3, between the operands"},
      {os_args({"a", "b", "c", "--damage=4"}), up_to_4, {}, "4, after them"},
      {os_args({"--damage", "4", "--damage=pair", "a", "b", "c"}), pair, {}, "the last counts"},
      {os_args({"--", "--damage=3", "b", "c"}), std::nullopt, {}, "after --, an operand"},
      {os_args({"a", "b", "c", "--damage"}), std::nullopt, usage_after("--damage needs a value"),
       "--damage at the end"},
      {os_args({"--damage=", "a", "b", "c"}), std::nullopt, malformed, "--damage= names none"},
      {os_args({"--damage", "2", "a", "b", "c"}), std::nullopt, malformed, "no shape of 2"},
      {os_args({"--damage", "5", "a", "b", "c"}), std::nullopt, malformed, "nor of 5"},
      {os_args({"--damage=Pair", "a", "b", "c"}), std::nullopt, malformed, "names are lower case"},
      {os_args({"--damage", "up_to_3", "a", "b", "c"}), std::nullopt, malformed,
       "the shape's name in the code is none of the option's"},
      {os_args({"--damage", "-o", "a", "b", "c"}), std::nullopt, malformed,
       "the next argument is the value, whatever it is"},
      {os_args({"--damagex=3", "a", "b", "c"}), std::nullopt,
       usage_after("unknown option --damagex=3"), "no option's name is a prefix of another"},
      {{os_arg("--damage"), not_text, os_arg("a"), os_arg("b"), os_arg("c")}, std::nullopt,
       malformed, "a value that is no text"},
  };
  for (const Case& c : cases) {
    const auto got = parse_apply_options(c.args, "1");
    // Refused rows are compared in full, down to the stream and the text, then left, as they have
    // no options to look at.
    if (!c.stop.empty()) {
      const auto* s = std::get_if<ApplyStop>(&got);
      ASSERT_NE(s, nullptr) << c.why;
      EXPECT_EQ(s->status, 64) << c.why;
      EXPECT_EQ(s->stream, Stream::err) << c.why;
      EXPECT_EQ(s->text, c.stop) << c.why;
      continue;
    }
    const auto* o = std::get_if<ApplyOptions>(&got);
    ASSERT_NE(o, nullptr) << c.why;
    // Also compared where it is empty: in the row that starts with --, "--damage=3" must set
    // nothing.
    EXPECT_EQ(o->damage, c.damage) << c.why;
    // A value given as its own argument must not be counted as an operand: "a --damage 3 b c"
    // leaves a, b and c. After --, "--damage=3" is itself the first of the three.
    EXPECT_EQ(o->operands.size(), 3u) << c.why;
  }
}

// The switches that take no value: each is false until given, may stand before or after the
// operands, and is refused when a value is joined to it with =.
TEST(ParseApplyOptions, SavedSearchFlags) {
  struct Case {
    std::vector<std::string> args;
    // Where this is false the flags below are not compared, only the status.
    bool valid;
    bool no_save = false;
    bool forget = false;
    const char* why;
    // Last, after `why`, so that only the rows that expect --all need to write it.
    bool all = false;
  };
  const Case cases[] = {
      {{"a", "b", "c"}, true, false, false, "saving, by default"},
      {{"--no-save", "a", "b", "c"}, true, true, false, "--no-save"},
      {{"a", "b", "c", "--forget"}, true, false, true, "--forget after the operands"},
      {{"--forget"}, false, false, false, "--forget needs the search's operands"},
      {{"--no-save=1", "a", "b", "c"}, false, false, false, "--no-save takes no value"},
      {{"--", "--forget", "b", "c"}, true, false, false, "after --, an operand"},
      {{"--all", "a", "b", "c"}, true, false, false, "--all: every candidate", true},
      {{"a", "b", "c", "--all", "--no-save"}, true, true, false, "--all after the operands", true},
      {{"--all=1", "a", "b", "c"}, false, false, false, "--all takes no value"},
      {{"--", "--all", "b", "c"}, true, false, false, "after --, --all is an operand"},
      {{"a", "b", "c", "--all", "--all"}, true, false, false, "--all repeated", true},
      {{"--al", "a", "b", "c"}, false, false, false, "--all has no abbreviation"},
  };
  for (const Case& c : cases) {
    std::vector<OsString> args;
    for (const std::string& a : c.args) args.push_back(os_arg(a));
    const auto got = parse_apply_options(args, "1");
    const auto* o = std::get_if<ApplyOptions>(&got);
    // Compares the kind of result with the expected one, which catches a line wrongly taken as
    // well as one wrongly refused, and leaves `o` non-null for every valid row past the next
    // check.
    ASSERT_EQ(o != nullptr, c.valid) << c.why;
    if (!o) {
      EXPECT_EQ(std::get<ApplyStop>(got).status, 64) << c.why;
      continue;
    }
    EXPECT_EQ(o->no_save, c.no_save) << c.why;
    EXPECT_EQ(o->forget, c.forget) << c.why;
    EXPECT_EQ(o->all, c.all) << c.why;
    // Holds for --forget too: it needs the same three operands, which is why "--forget" alone is
    // refused above.
    EXPECT_EQ(o->operands.size(), 3u) << c.why;
  }
}

// File names need not be valid text on either platform, so the parser has to hand them on
// unchanged. This is the opposite of --damage, where the same value is refused because it must
// match a name.
TEST(ParseApplyOptions, ValuesThatAreNoTextPassAsTheyAre) {
#ifdef _WIN32
  const OsString not_text = std::wstring(1, wchar_t(0xD800));  // an unpaired surrogate
#else
  const OsString not_text = "\xff";  // no UTF-8
#endif
  const auto abc = os_args({"a", "b", "c"});
  // The value is joined to -o, so the parser must split the argument after its first two
  // characters without needing the rest to be text.
  const std::vector<OsString> joined = {os_arg("-o") + not_text, os_arg("a"), os_arg("b"), os_arg("c")};
  const auto parsed_joined = parse_apply_options(joined, "1");
  const auto* o = std::get_if<ApplyOptions>(&parsed_joined);
  ASSERT_NE(o, nullptr);
  // Compared in the platform's own type, so a value altered on the way would show.
  EXPECT_EQ(o->output, not_text);
  EXPECT_EQ(o->operands, abc);
  // An argument that is no text and names no option stays an operand, as before.
  const std::vector<OsString> dashed = {os_arg("-") + not_text, os_arg("b"), os_arg("c")};
  const auto parsed = parse_apply_options(dashed, "1");
  const auto* p = std::get_if<ApplyOptions>(&parsed);
  ASSERT_NE(p, nullptr);
  // All three arguments are kept in place, whereas "-x", which is text, is refused as an unknown
  // option.
  EXPECT_EQ(p->operands, dashed);
}

}  // namespace
}  // namespace pairmend
