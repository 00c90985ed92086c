/*
 * Checks the command-line parser by its results: the outcome of a parse, the variables it fills,
 * the words left over, the error line and the usage text. Parse tests build an Options, which
 * binds four variables to a FlagSet, run one parse and read the variables back. A parse writes
 * into those variables, so the loops make a new Options for each case to keep values from leaking
 * into the next.
 */
#include "app/flags.hpp"

#include <gtest/gtest.h>

namespace {

using corvane::app::FlagSet;

// The program's four options, declared in their order.
struct Options {
  // The FlagSet gets the addresses of this object's own members and writes through them during a
  // parse. A copied or moved Options would therefore still fill the old object, so the tests build
  // it in place.
  explicit Options(std::string program = "./corvane") : flags(std::move(program)) {
    flags.String(&config, "config", "corvane.json", "config file");
    flags.String(&env, "env", ".env", "env file with CORVANE_ADMIN_TOKEN");
    flags.Bool(&debug, "debug", false, "verbose logging");
    flags.Bool(&version, "version", false, "print the version and exit");
  }
  // The argument list is gone by the time the tests read rest() and errorLine(), so what those
  // return must not point into it.
  FlagSet::Outcome parse(std::vector<std::string> args) { return flags.Parse(args); }

  std::string config, env;
  bool debug = false, version = false;
  FlagSet flags;
};

TEST(FlagSet, UsageListsOptionsByName) {
  // The order is by name, not by declaration: env was declared second but comes after debug.
  // Boolean options show neither a type word nor their false default.
  EXPECT_EQ(Options().flags.Usage(),
            "Usage of ./corvane:\n"
            "  -config string\n"
            "    \tconfig file (default \"corvane.json\")\n"
            "  -debug\n"
            "    \tverbose logging\n"
            "  -env string\n"
            "    \tenv file with CORVANE_ADMIN_TOKEN (default \".env\")\n"
            "  -version\n"
            "    \tprint the version and exit\n");
}

TEST(FlagSet, UsageLeavesOutAnEmptyDefaultAndQuotesOthers) {
  FlagSet flags("corvane");
  std::string a, b;
  flags.String(&a, "a", "", "no default");
  // The default is printed as a quoted literal, so the inner quotes of x "y" come out escaped.
  flags.String(&b, "b", "x \"y\"", "quoted");
  EXPECT_EQ(flags.Usage(),
            "Usage of corvane:\n  -a string\n    \tno default\n  -b string\n    \tquoted (default \"x \\\"y\\\"\")\n");
}

TEST(FlagSet, ParsesOptionsUntilTheFirstNonOption) {
  const struct {
    std::vector<std::string> args;
    std::string config, env;
    bool debug, version;
    // A "--" is dropped from these words, while a lone "-" ends the options and stays as the first
    // of them. In the text values, "-env=" replaces the default with an empty string, and
    // "-config=x=y" is split at the first equals sign, giving "x=y".
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "corvane.json", ".env", false, false, {}},
      {{"-config", "a.json", "--env", "b.env"}, "a.json", "b.env", false, false, {}},
      {{"--config=c.json", "-env="}, "c.json", "", false, false, {}},
      {{"-config", "-debug"}, "-debug", ".env", false, false, {}},  // a text option takes the next argument as is
      {{"-config=x=y"}, "x=y", ".env", false, false, {}},
      {{"-debug", "--version"}, "corvane.json", ".env", true, true, {}},
      {{"-debug=T", "-version=0"}, "corvane.json", ".env", true, false, {}},
      {{"-debug", "false"}, "corvane.json", ".env", true, false, {"false"}},  // a boolean takes no argument
      {{"-version", "--", "-debug"}, "corvane.json", ".env", false, true, {"-debug"}},
      {{"-", "-x"}, "corvane.json", ".env", false, false, {"-", "-x"}},
      {{"serve", "-nope", "x"}, "corvane.json", ".env", false, false, {"serve", "-nope", "x"}},  // only known ones
                                                                                                 // count
      {{"extra"}, "corvane.json", ".env", false, false, {"extra"}},
      {{"--", "x", "-debug"}, "corvane.json", ".env", false, false, {"x", "-debug"}},  // after "--", only arguments
  };
  for (const auto& c : cases) {
    Options o;
    ASSERT_EQ(o.parse(c.args), FlagSet::Outcome::Parsed) << o.flags.errorLine();
    EXPECT_EQ(o.config, c.config);
    EXPECT_EQ(o.env, c.env);
    EXPECT_EQ(o.debug, c.debug);
    EXPECT_EQ(o.version, c.version);
    EXPECT_EQ(o.flags.rest(), c.rest);
  }
}

TEST(FlagSet, AcceptsEveryTruthValue) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    Options o;
    ASSERT_EQ(o.parse({std::string("-debug=") + t}), FlagSet::Outcome::Parsed) << t;
    EXPECT_TRUE(o.debug) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    Options o;
    // The leading -debug turns the variable on first. Since its default is already false, a lone
    // -debug=0 would pass even if the value were ignored.
    ASSERT_EQ(o.parse({"-debug", std::string("-debug=") + f}), FlagSet::Outcome::Parsed) << f;
    EXPECT_FALSE(o.debug) << f;
  }
}

TEST(FlagSet, DescribesEachParseError) {
  const struct {
    std::vector<std::string> args;
    // Names are reported with one dash and without their value, so "--nope=1" becomes -nope, but a
    // syntax error repeats the whole word.
    std::string line;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-debug", "--nope=1"}, "flag provided but not defined: -nope"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-debug", "-env"}, "flag needs an argument: -env"},
      {{"-debug=yes"}, "invalid boolean value \"yes\" for -debug: parse error"},
      {{"-version="}, "invalid boolean value \"\" for -version: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      // An option this program knows, after a word that ended the options.
      {{"extra-arg", "-version", "-config", "x.json"}, "flag after argument: -version"},
      {{"serve", "--config=x.json"}, "flag after argument: -config"},
      {{"-", "-debug"}, "flag after argument: -debug"},
  };
  for (const auto& c : cases) {
    Options o;
    EXPECT_EQ(o.parse(c.args), FlagSet::Outcome::Error) << c.line;
    EXPECT_EQ(o.flags.errorLine(), c.line);
  }
}

TEST(FlagSet, AnswersHelpForUndeclaredHOrHelp) {
  for (const char* arg : {"-h", "--h", "-help", "--help", "-help=1"}) {
    Options o;
    // The undeclared -x would be an error if it were reached, so Help shows that parsing stops at
    // the help word.
    EXPECT_EQ(o.parse({"-debug", arg, "-x"}), FlagSet::Outcome::Help) << arg;
  }
}

}  // namespace
