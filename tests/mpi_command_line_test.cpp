// pairmend-mpi's command line, without MPI: what each command line asks
// for, which arguments are its operands, where the job is saved and what
// damage it searches. The operands' count is what the ranks compare, so a
// command line that is wrong must never count three.
#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "cluster/mpi_command_line.h"
#include "platform/platform.h"
#include "support/run_program.h"

namespace pairmend {
namespace {

using test::os_arg;
using test::os_args;

// Runs parse_command_line over tables of argument lists and compares the fields of the CommandLine
// it returns with the ones written in each row. The three tests cover --state and the choice of
// request, then --damage alone and beside --state, then --first. Together the rows fix one
// grammar: options are read from the front, the first argument that is no option or a "--" ends
// them, and what remains are the operands. Exactly three operands ask for a search. A malformed or
// repeated option gives usage with no operands at all in the tables that compare them. The tests
// share no state and may run in any order.
struct Case {
  std::vector<OsString> args;
  CommandLine::Request request;
  // What must remain after the options, in the order given. A sole --help or --version is still
  // listed here, although the request is not a search.
  std::vector<OsString> operands;
  // Empty when no --state was given, and also when an option is wrong: "--state=s --state=t" must
  // not keep the s that was read before the mistake.
  std::optional<OsString> state;
  // Printed with a failed check. It is the only thing that tells which row failed, so keep it
  // distinct from row to row.
  const char* why;
};

// Trace of one row: "--state=s -- a b c" takes s as the path, drops the "--", and leaves a, b and
// c, so the count is three and the request is search. With "a b --state=s" the a has already ended
// the options, so the last argument is the third operand and no state is set.
TEST(ParseMpiCommandLine, OptionsThenOperands) {
  const auto abc = os_args({"a", "b", "c"});
  // Rows are filled by position: arguments, request, operands, state, reason. An empty pair of
  // braces means no operands in the third place and no state in the fourth.
  const Case cases[] = {
      {os_args({"--help"}), CommandLine::help, os_args({"--help"}), {}, "--help alone"},
      {os_args({"--version"}), CommandLine::version, os_args({"--version"}), {}, "--version alone"},
      {os_args({"--help", "x"}), CommandLine::usage, os_args({"--help", "x"}), {},
       "--help with another argument is an operand"},
      {os_args({"--help", "b", "c"}), CommandLine::search, os_args({"--help", "b", "c"}), {},
       "a file named --help among three operands"},
      {os_args({"--version", "b", "c"}), CommandLine::search, os_args({"--version", "b", "c"}), {},
       "a file named --version among three operands"},
      {os_args({"--state=s", "--help"}), CommandLine::usage, os_args({"--help"}), os_arg("s"),
       "--help after an option is not the sole argument"},
      {abc, CommandLine::search, abc, {}, "three operands"},
      {{}, CommandLine::usage, {}, {}, "no arguments"},
      {os_args({"a", "b"}), CommandLine::usage, os_args({"a", "b"}), {}, "two operands"},
      {os_args({"a", "b", "c", "d"}), CommandLine::usage, os_args({"a", "b", "c", "d"}), {},
       "four operands"},
      {os_args({"--state", "s", "a", "b", "c"}), CommandLine::search, abc, os_arg("s"), "--state PATH"},
      {os_args({"--state=s", "a", "b", "c"}), CommandLine::search, abc, os_arg("s"), "--state=PATH"},
      {os_args({"--state=a=b", "a", "b", "c"}), CommandLine::search, abc, os_arg("a=b"),
       "only the first = divides"},
      {os_args({"--state", "--", "a", "b", "c"}), CommandLine::search, abc, os_arg("--"),
       "the next argument is the value, whatever it is"},
      {os_args({"--state", "s"}), CommandLine::usage, {}, os_arg("s"), "--state PATH and no operands"},
      {os_args({"a", "b", "--state=s"}), CommandLine::search, os_args({"a", "b", "--state=s"}), {},
       "an option after an operand is an operand"},
      {os_args({"--statex", "b", "c"}), CommandLine::search, os_args({"--statex", "b", "c"}), {},
       "a longer name is not --state"},
      {os_args({"-x", "b", "c"}), CommandLine::search, os_args({"-x", "b", "c"}), {},
       "any other argument ends the options, as an operand"},
      {os_args({"--", "a", "b", "c"}), CommandLine::search, abc, {}, "a first -- is dropped"},
      {os_args({"--state=s", "--", "a", "b", "c"}), CommandLine::search, abc, os_arg("s"),
       "-- after the options"},
      {os_args({"--", "--", "b", "c"}), CommandLine::search, os_args({"--", "b", "c"}), {},
       "a second -- is an operand"},
      {os_args({"--", "--state=s", "b", "c"}), CommandLine::search,
       os_args({"--state=s", "b", "c"}), {}, "-- ends the options"},
      {os_args({"--", "--help"}), CommandLine::usage, os_args({"--help"}), {},
       "--help after -- is an operand"},
      {os_args({"--"}), CommandLine::usage, {}, {}, "-- alone"},
      // A wrong option counts no operands, whatever follows it.
      {os_args({"--state"}), CommandLine::usage, {}, {}, "--state with no value"},
      {os_args({"--state=", "a", "b", "c"}), CommandLine::usage, {}, {}, "--state= names no file"},
      {os_args({"--state", "", "a", "b", "c"}), CommandLine::usage, {}, {},
       "--state '' names no file"},
      {os_args({"--state=s", "--state=t", "a", "b", "c"}), CommandLine::usage, {}, {},
       "two --state"},
      {os_args({"--state", "s", "--state", "s", "a", "b", "c"}), CommandLine::usage, {}, {},
       "two --state, even with the same path"},
      {os_args({"--state=s", "--state", "a", "b"}), CommandLine::usage, {}, {},
       "a second --state taking an operand"},
  };
  // The checks are EXPECT, not ASSERT, so a failing row does not hide the results of the rows
  // after it.
  for (const Case& c : cases) {
    // The arguments belong to the table, so they outlive the result even if its operands only
    // refer to them.
    const CommandLine got = parse_command_line(c.args);
    EXPECT_EQ(got.request, c.request) << c.why;
    // Copied into a vector so that the comparison covers both the count and every element,
    // whatever range type the operands have.
    EXPECT_EQ(std::vector<OsString>(got.operands.begin(), got.operands.end()), c.operands)
        << c.why;
    EXPECT_EQ(got.state, c.state) << c.why;
    // No row here has a --damage option, so the field must stay unset. A parser that filled in a
    // default shape itself would fail on every row.
    EXPECT_EQ(got.damage, std::nullopt) << c.why;
  }
}

// The accepted values are exactly pair, adjacent, 3 and 4, compared with regard to case. The value
// is always the next argument: "--damage a b c" tries a as a shape, fails, and must report no
// operands, not the two that are left. A wrong number of operands is a different case: "--damage
// pair a b" is usage too, but keeps both operands and the shape.
TEST(ParseMpiCommandLine, DamageShapes) {
  const auto abc = os_args({"a", "b", "c"});
  // The columns are not in the order of Case: the damage stands before the state. In a row with
  // two empty braces in a row after the operands, the first is the damage.
  const struct {
    std::vector<OsString> args;
    CommandLine::Request request;
    std::vector<OsString> operands;
    // Empty when the option is absent or when any option is wrong. With "--damage 3 --state=" the
    // valid 3 is lost as well, because the error discards everything read so far.
    std::optional<DamageShape> damage;
    std::optional<OsString> state;
    const char* why;
  } cases[] = {
      {os_args({"--damage", "pair", "a", "b", "c"}), CommandLine::search, abc, DamageShape::pair,
       {}, "--damage pair"},
      {os_args({"--damage", "adjacent", "a", "b", "c"}), CommandLine::search, abc,
       DamageShape::adjacent, {}, "--damage adjacent"},
      {os_args({"--damage", "3", "a", "b", "c"}), CommandLine::search, abc, DamageShape::up_to_3,
       {}, "--damage 3"},
      {os_args({"--damage=4", "a", "b", "c"}), CommandLine::search, abc, DamageShape::up_to_4, {},
       "--damage=4"},
      {os_args({"--damage=adjacent", "--state", "s", "a", "b", "c"}), CommandLine::search, abc,
       DamageShape::adjacent, os_arg("s"), "--damage before --state"},
      {os_args({"--state=s", "--damage", "3", "--", "a", "b", "c"}), CommandLine::search, abc,
       DamageShape::up_to_3, os_arg("s"), "--state before --damage, then --"},
      {os_args({"--damage", "pair", "a", "b"}), CommandLine::usage, os_args({"a", "b"}),
       DamageShape::pair, {}, "--damage and two operands"},
      {os_args({"--damage", "3", "--help"}), CommandLine::usage, os_args({"--help"}),
       DamageShape::up_to_3, {}, "--help after an option is an operand"},
      {os_args({"--", "--damage", "3", "c"}), CommandLine::search, os_args({"--damage", "3", "c"}),
       {}, {}, "--damage after -- is an operand"},
      {os_args({"a", "b", "c", "--damage", "3"}), CommandLine::usage,
       os_args({"a", "b", "c", "--damage", "3"}), {}, {}, "--damage after the operands"},
      {os_args({"--damagex", "b", "c"}), CommandLine::search, os_args({"--damagex", "b", "c"}), {},
       {}, "a longer name is not --damage"},
      // A wrong value counts no operands, whatever follows it.
      {os_args({"--damage", "5", "a", "b", "c"}), CommandLine::usage, {}, {}, {},
       "a shape that does not exist"},
      {os_args({"--damage", "Pair", "a", "b", "c"}), CommandLine::usage, {}, {}, {},
       "the shape's name in another case"},
      {os_args({"--damage", "2", "a", "b", "c"}), CommandLine::usage, {}, {}, {},
       "2 is adjacent's width, not a shape's name"},
      {os_args({"--damage=", "a", "b", "c"}), CommandLine::usage, {}, {}, {}, "--damage= empty"},
      {os_args({"--damage", "", "a", "b", "c"}), CommandLine::usage, {}, {}, {},
       "--damage '' empty"},
      {os_args({"--damage"}), CommandLine::usage, {}, {}, {}, "--damage with no value"},
      {os_args({"--damage", "a", "b", "c"}), CommandLine::usage, {}, {}, {},
       "--damage taking the file's name as its value"},
      {os_args({"--damage", "3", "--damage", "3", "a", "b", "c"}), CommandLine::usage, {}, {}, {},
       "two --damage, even with the same shape"},
      {os_args({"--damage=pair", "--damage=4", "a", "b", "c"}), CommandLine::usage, {}, {}, {},
       "two --damage of different shapes"},
      {os_args({"--damage", "3", "--state=", "a", "b", "c"}), CommandLine::usage, {}, {}, {},
       "--damage beside a wrong --state"},
  };
  for (const auto& c : cases) {
    const CommandLine got = parse_command_line(c.args);
    EXPECT_EQ(got.request, c.request) << c.why;
    EXPECT_EQ(std::vector<OsString>(got.operands.begin(), got.operands.end()), c.operands)
        << c.why;
    EXPECT_EQ(got.damage, c.damage) << c.why;
    // Compared here too, so that reading --damage before or after --state cannot disturb the path.
    EXPECT_EQ(got.state, c.state) << c.why;
  }
}

// --first is a flag without a value: in "--first a b c" the a stays an operand, which makes three
// and so a search. It may stand anywhere among the options, but only once, and after "--" it is an
// ordinary operand.
TEST(ParseMpiCommandLine, First) {
  const struct {
    std::vector<OsString> args;
    CommandLine::Request request;
    // Compared only in rows that end in a search; in the usage rows the value written has no
    // effect.
    bool first;
    const char* why;
  } cases[] = {
      {os_args({"--first", "a", "b", "c"}), CommandLine::search, true, "alone"},
      {os_args({"--damage", "3", "--first", "--state=s", "a", "b", "c"}), CommandLine::search, true,
       "among the others"},
      {os_args({"a", "b", "c"}), CommandLine::search, false, "without it, every candidate"},
      {os_args({"--first", "--first", "a", "b", "c"}), CommandLine::usage, true, "twice"},
      {os_args({"--", "--first", "b", "c"}), CommandLine::search, false, "after --, an operand"},
      {os_args({"--first", "a", "b"}), CommandLine::usage, true, "two operands"},
  };
  for (const auto& c : cases) {
    const CommandLine got = parse_command_line(c.args);
    EXPECT_EQ(got.request, c.request) << c.why;
    // The flag says how to search, so it is checked only when a search is asked for. The test
    // looks at the parsed request, and a wrong request has already been reported by the check
    // above.
    if (got.request == CommandLine::search) {
      EXPECT_EQ(got.first, c.first) << c.why;
    }
  }
}

}  // namespace
}  // namespace pairmend
