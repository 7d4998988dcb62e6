/*
 * Runs argument lists through FlagSet and checks the option values, the arguments left over, the
 * error and the exact text written. Options are registered first; the handle each registration
 * returns is read after Parse has filled it in. The error mode given to the constructor decides
 * whether a failure is returned, passed over, thrown or ends the process. Except in the exit
 * tests, output goes to a string stream set before anything can be printed.
 */
#include "foundation/options.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace foundation {
namespace {

struct ParseCase {
  const char* name;
  ErrorHandling mode;
  std::vector<std::string> args;
  std::string want_value;  // of "config-file"
  std::string want_error;  // "" for success
  std::vector<std::string> want_rest;
  std::string want_output;
};

// The option list of a set holding only "config-file".
constexpr const char* kConfigUsage = "  -config-file string\n    \tconfig-file=app.config.json\n";

// An undefined option is passed over without taking the next argument. "-srcfile=x.bin" is one
// argument and parsing goes on, but after "-srcfile" the word "x.bin" ends the options and
// "-config-file" is left unread. A lone "-" stays among the remaining arguments, while "--" is
// consumed. Bad syntax leaves its argument in the rest, but an undefined option has already been
// taken off.
TEST(FlagSetTest, ParsesOptionFormsAndStopsAtTheFirstNonOption) {
  const ParseCase kCases[] = {
      {"value as next argument", ErrorHandling::kContinueOnError, {"-config-file", "a.json"},
       "a.json", "", {}, ""},
      {"value after =", ErrorHandling::kContinueOnError, {"-config-file=a.json"}, "a.json", "", {},
       ""},
      {"two dashes", ErrorHandling::kContinueOnError, {"--config-file=a.json", "x"}, "a.json", "",
       {"x"}, ""},
      {"quiet passes over an undefined option", ErrorHandling::kQuietOnError,
       {"-srcfile=x.bin", "-config-file", "a.json"}, "a.json", "", {}, ""},
      {"quiet: a plain word ends the options", ErrorHandling::kQuietOnError,
       {"-srcfile", "x.bin", "-config-file", "a.json"}, "", "", {"x.bin", "-config-file", "a.json"},
       ""},
      {"quiet passes over bad syntax", ErrorHandling::kQuietOnError,
       {"---x", "-=x", "-config-file=b"}, "b", "", {}, ""},
      {"lone dash stays", ErrorHandling::kContinueOnError, {"-", "-config-file=a"}, "", "",
       {"-", "-config-file=a"}, ""},
      {"double dash is dropped", ErrorHandling::kContinueOnError, {"--", "-config-file=a"}, "", "",
       {"-config-file=a"}, ""},
      {"missing value", ErrorHandling::kContinueOnError, {"-config-file"}, "",
       "flag needs an argument: -config-file", {},
       std::string("flag needs an argument: -config-file\nUsage of flag-parse:\n") + kConfigUsage},
      {"undefined", ErrorHandling::kContinueOnError, {"-x"}, "",
       "flag provided but not defined: -x", {},
       std::string("flag provided but not defined: -x\nUsage of flag-parse:\n") + kConfigUsage},
      {"bad syntax", ErrorHandling::kContinueOnError, {"---x"}, "", "bad flag syntax: ---x",
       {"---x"}, std::string("bad flag syntax: ---x\nUsage of flag-parse:\n") + kConfigUsage},
      {"quiet help prints the usage and goes on", ErrorHandling::kQuietOnError,
       {"-h", "-config-file=c"}, "c", "", {},
       std::string("Usage of flag-parse:\n") + kConfigUsage},
      {"help in continue mode", ErrorHandling::kContinueOnError, {"-help"}, "",
       "flag: help requested", {}, std::string("Usage of flag-parse:\n") + kConfigUsage},
  };
  for (const ParseCase& c : kCases) {
    SCOPED_TRACE(c.name);
    FlagSet set("flag-parse", c.mode);
    std::ostringstream out;
    set.SetOutput(&out);
    auto value = set.String("config-file", "", "config-file=app.config.json");
    auto st = set.Parse(c.args);
    // The error exists only on failure, so success is compared as an empty text.
    EXPECT_EQ(st ? "" : st.error().text, c.want_error);
    EXPECT_EQ(value->Get(), c.want_value);
    EXPECT_EQ(set.Args(), c.want_rest);
    EXPECT_EQ(out.str(), c.want_output);
  }
}

// A bool takes a value only after "=", while an int also takes the next argument, and 0x10 is read
// as 16. A value that fails to convert leaves the default, so n stays 7. 9223372036854775808 is
// one above the largest 64-bit integer and is refused; its negative is the smallest one and is
// accepted.
TEST(FlagSetTest, TypedOptionsAndTheirErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string want_error;
    bool want_verbose;
    std::int64_t want_n;
  };
  const Case kCases[] = {
      {"bool without value", {"-v"}, "", true, 7},
      {"bool with value", {"-v=false", "-n", "0x10"}, "", false, 16},
      {"bad bool", {"-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error", false, 7},
      {"bad int", {"-n", "12a"}, "invalid value \"12a\" for flag -n: parse error", false, 7},
      {"int out of range", {"-n=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -n: value out of range", false, 7},
      {"negative int", {"-n=-9223372036854775808"}, "", false, INT64_MIN},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FlagSet set("t", ErrorHandling::kContinueOnError);
    std::ostringstream out;
    set.SetOutput(&out);
    auto verbose = set.Bool("v", false, "talk");
    auto n = set.Int("n", 7, "a `count` of things");
    auto st = set.Parse(c.args);
    EXPECT_EQ(st ? "" : st.error().text, c.want_error);
    EXPECT_EQ(verbose->Get(), c.want_verbose);
    EXPECT_EQ(n->Get(), c.want_n);
  }
}

// The list is sorted by name, not by order of registration, and an empty set name shortens the
// heading to "Usage:". The word in backquotes replaces the type name, giving "-n count". An empty
// string or false is not shown as a default, and a string default is quoted. Single-letter bools
// keep their description on the same line, and further description lines are indented.
TEST(FlagSetTest, OptionListLayout) {
  FlagSet set("", ErrorHandling::kContinueOnError);
  std::ostringstream out;
  set.SetOutput(&out);
  set.String("config-file", "", "config-file=app.config.json");
  set.String("cmd-addr", ":8080", "");
  set.Bool("v", false, "talk");
  set.Bool("q", true, "two\nlines");
  set.Int("n", 7, "a `count` of things");
  set.DefaultUsage();
  EXPECT_EQ(out.str(),
            "Usage:\n"
            "  -cmd-addr string\n    \t (default \":8080\")\n"
            "  -config-file string\n    \tconfig-file=app.config.json\n"
            "  -n count\n    \ta count of things (default 7)\n"
            "  -q\ttwo\n    \tlines (default true)\n"
            "  -v\ttalk\n");
}

// Registering a name twice throws even in the quiet mode, since the mode governs parsing and not
// registration.
TEST(FlagSetTest, RedefinitionFaults) {
  FlagSet set("flag-parse", ErrorHandling::kQuietOnError);
  std::ostringstream out;
  set.SetOutput(&out);
  set.String("config-file", "", "");
  EXPECT_THROW(
      {
        try {
          set.String("config-file", "", "");
        } catch (const Fault& f) {
          EXPECT_STREQ(f.what(), "flag-parse flag redefined: config-file");
          // EXPECT_THROW checks only the type, so the text is compared in the inner handler and
          // the fault is thrown on for the outer check.
          throw;
        }
      },
      Fault);
  EXPECT_EQ(out.str(), "flag-parse flag redefined: config-file\n");
}

TEST(FlagSetTest, PanicModeRaisesTheError) {
  FlagSet set("p", ErrorHandling::kPanicOnError);
  std::ostringstream out;
  set.SetOutput(&out);
  // The cast drops a result that is never produced, because Parse leaves by throwing.
  EXPECT_THROW((void)set.Parse({"-nope"}), Fault);
}

TEST(FlagSetDeathTest, ExitModeEndsTheProcess) {
  // Runs each death test by starting the test program afresh instead of only forking, which
  // matters if other threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    // A pattern matched against the child's standard error, where a set without SetOutput writes.
    const char* output;
  };
  const Case kCases[] = {
      {"help", {"-h"}, 0, "^Usage of app:\n  -config-file string\n"},
      {"undefined", {"-x"}, 2, "^flag provided but not defined: -x\nUsage of app:\n"},
      {"bad integer", {"-n=z"}, 2, "^invalid value \"z\" for flag -n: parse error\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The whole set is built inside the statement, so it lives only in the child process.
    // Requested help ends with code 0 and a parse error with 2.
    EXPECT_EXIT(
        {
          FlagSet set("app", ErrorHandling::kExitOnError);
          set.String("config-file", "", "");
          set.Int("n", 0, "");
          (void)set.Parse(c.args);
        },
        testing::ExitedWithCode(c.code), c.output);
  }
}

}  // namespace
}  // namespace foundation
