/*
 * Tests the env-file loader at three levels: decoding one line, picking the file path from command
 * arguments, and loading whole files into the process environment. The first two run tables of
 * cases. The loading tests share a fixture that hands out variable names, writes files into a
 * directory of its own and passes their paths to Load, after which LookupEnv shows what was set.
 * The environment belongs to the whole process and a variable already present wins over a file, so
 * each name looked up must be unset before the load that is meant to set it.
 */
#include "dotenv/dotenv.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "sys/env.hpp"

namespace corvane::dotenv {
namespace {

namespace fs = std::filesystem;
using sys::LookupEnv;
using sys::SetEnv;
using sys::UnsetEnv;

struct LineCase {
  std::string line;
  // nullopt means the line sets nothing, which differs from a Line with an empty value, as "KEY="
  // gives.
  std::optional<Line> want;
};

TEST(ParseLine, DecodesEveryLineForm) {
  // A # starts a comment only after white space that follows a value, so "value#note" stays whole
  // and "KEY= # note" yields "# note". Double quotes decode escapes in one pass: in a\\nb the
  // backslash pair becomes one backslash and the n stays a letter. An unknown escape such as \x
  // keeps its backslash, single quotes decode nothing, and a quote that is never closed remains
  // part of the value.
  const std::vector<LineCase> cases = {
      {"KEY=value # note", Line{"KEY", "value"}},
      {"KEY=value#note", Line{"KEY", "value#note"}},
      {"KEY= # note", Line{"KEY", "# note"}},
      {R"(KEY="a b" # note)", Line{"KEY", "a b"}},
      {R"(KEY=" padded ")", Line{"KEY", " padded "}},
      {R"(KEY="line\nnext")", Line{"KEY", "line\nnext"}},
      {R"(KEY="a\\nb")", Line{"KEY", R"(a\nb)"}},
      {R"(KEY="a\xb")", Line{"KEY", R"(a\xb)"}},
      {R"(KEY='a\nb')", Line{"KEY", R"(a\nb)"}},
      {R"(KEY="a"b")", Line{"KEY", R"(a"b)"}},
      {R"(KEY="")", Line{"KEY", ""}},
      {R"(KEY="unterminated)", Line{"KEY", R"("unterminated)"}},
      {R"(KEY=")", Line{"KEY", R"(")"}},
      {"KEY=", Line{"KEY", ""}},
      {"KEY=a=b", Line{"KEY", "a=b"}},
      {"  KEY  =  value  ", Line{"KEY", "value"}},
      {"export KEY=v", Line{"KEY", "v"}},
      {"export   KEY=v", Line{"KEY", "v"}},
      {"exportKEY=v", Line{"exportKEY", "v"}},
      {"export\tKEY=v", std::nullopt},
      {"export KEY", std::nullopt},
      {"=value", std::nullopt},
      {"MY KEY=v", std::nullopt},
      {"# KEY=v", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      // Unicode white space (no-break space, NEL, line separator) is trimmed like ASCII;
      // a byte that is not UTF-8 is not white space.
      {"\u00a0KEY=v\u0085", Line{"KEY", "v"}},
      {"KEY=v\u2028", Line{"KEY", "v"}},
      {"KEY=\xff", Line{"KEY", "\xff"}},
      {"KEY=\"a\\tb\\r\\\"\"", Line{"KEY", "a\tb\r\""}},
      {"K.E-Y1=v", Line{"K.E-Y1", "v"}},
  };
  for (const LineCase& c : cases) {
    EXPECT_EQ(parseLine(c.line), c.want) << "line: " << c.line;
  }
}

struct ArgCase {
  std::vector<std::string> args;
  std::string want;
};

TEST(ArgPath, TakesTheFirstEnvArgumentWithAnyDashes) {
  // The name must match whole after zero or more dashes, so a bare env counts and -environment
  // does not. "-env=" chooses the empty path, while a final "-env" with no value gives the
  // fallback. A "--" does not end the search.
  const std::vector<ArgCase> cases = {
      {{"-config", "x", "-env", "my.env"}, "my.env"},
      {{"--env=my.env"}, "my.env"},
      {{"-env="}, ""},
      {{"-env"}, "fallback.env"},
      {{"run", "env", "prod.env"}, "prod.env"},
      {{"---env", "a.env", "-env", "b.env"}, "a.env"},
      {{"--", "-env=after.env"}, "after.env"},
      {{"-environment", "x", "-envx=y"}, "fallback.env"},
      {{}, "fallback.env"},
  };
  for (const ArgCase& c : cases) {
    EXPECT_EQ(ArgPath(c.args, "fallback.env"), c.want) << "args: " << ::testing::PrintToString(c.args);
  }
}

// A private directory and variables that no other test uses, removed afterwards.
class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random number keeps test processes running at the same time out of each other's
    // directories.
    dir_ = fs::temp_directory_path() / ("corvane-dotenv-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    for (const std::string& key : keys_) UnsetEnv(key);
    std::error_code ec;
    // Only one test creates locked.env; in the others this call fails into ec instead of throwing
    // out of TearDown.
    fs::permissions(dir_ / "locked.env", fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }

  // A variable name private to this test; unset now and again after the test.
  std::string key(const std::string& name) {
    std::string k = "CORVANE_DOTENV_TEST_" + name;
    // A value left in the environment would win over the file and hide what the load did.
    UnsetEnv(k);
    keys_.push_back(k);
    return k;
  }

  std::string write(const std::string& name, const std::string& bytes) {
    const fs::path p = dir_ / name;
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // the path is returned. Binary mode keeps "\n" and "\r\n" as given on every platform.
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }

  static LoadResult load(const std::vector<std::string>& paths) { return Load(paths); }

  fs::path dir_;
  std::vector<std::string> keys_;
};

TEST_F(LoadTest, CrlfAndLfFilesGiveTheSameVariables) {
  const std::string a = key("A");
  const std::string b = key("B");
  const std::string c = key("C");
  for (const std::string eol : {"\n", "\r\n"}) {
    // Without this the second round would find the values of the first and pass even if the CRLF
    // file set nothing.
    UnsetEnv(a);
    UnsetEnv(b);
    UnsetEnv(c);
    // The last line has no line end and still counts.
    const std::string path =
        write("crlf.env", a + "=1" + eol + "# comment" + eol + b + "=\"two words\"" + eol + c + "=last");
    const LoadResult r = load({path});
    // The text after << is evaluated only on failure, so error() is not called on a status that is
    // ok.
    ASSERT_TRUE(r.status.ok()) << r.status.error().text();
    EXPECT_EQ(r.path, path);
    EXPECT_EQ(LookupEnv(a), "1");
    EXPECT_EQ(LookupEnv(b), "two words");
    EXPECT_EQ(LookupEnv(c), "last");
  }
}

TEST_F(LoadTest, NeverOverwritesAPresentVariable) {
  const std::string twice = key("TWICE");
  const std::string empty = key("EMPTY");
  const std::string set = key("SET");
  const std::string fresh = key("FRESH");
  // A variable set to the empty string counts as present, so the file must not fill it.
  ASSERT_TRUE(SetEnv(empty, ""));
  ASSERT_TRUE(SetEnv(set, "from shell"));
  const std::string path = write(
      "present.env", twice + "=first\n" + twice + "=second\n" + empty + "=file\n" + set + "=file\n" + fresh + "=\n");
  const LoadResult r = load({path});
  ASSERT_TRUE(r.status.ok()) << r.status.error().text();
  EXPECT_EQ(LookupEnv(twice), "first");
  EXPECT_EQ(LookupEnv(empty), "");
  EXPECT_EQ(LookupEnv(set), "from shell");
  // Compares unequal to nullopt, so this proves that "NAME=" creates the variable with an empty
  // value.
  EXPECT_EQ(LookupEnv(fresh), "");
}

TEST_F(LoadTest, SkipsAVariableThatWouldBeCutShort) {
  const std::string a = key("A");
  // This name equals a followed by B, the name the first line would have if its NUL were dropped.
  // In that case x would be set first and y ignored, so finding y rules that out and shows that
  // loading goes on after the skipped line.
  const std::string ab = key("AB");
  // A NUL byte would silently shorten the name to the part before it.
  const std::string path = write("cut.env", a + std::string("\0", 1) + "B=x\n" + ab + "=y\n");
  ASSERT_TRUE(load({path}).status.ok());
  EXPECT_EQ(LookupEnv(a), std::nullopt);
  EXPECT_EQ(LookupEnv(ab), "y");
}

TEST_F(LoadTest, ReadsOnlyTheFirstExistingFile) {
  const std::string a = key("A");
  const std::string b = key("B");
  const std::string first = write("first.env", a + "=1\n");
  const std::string second = write("second.env", b + "=2\n");
  // The empty path and the missing file are passed over without an error, and the search ends at
  // the first file that exists.
  const LoadResult r = load({"", (dir_ / "missing.env").string(), first, second});
  ASSERT_TRUE(r.status.ok()) << r.status.error().text();
  EXPECT_EQ(r.path, first);
  EXPECT_EQ(LookupEnv(a), "1");
  EXPECT_EQ(LookupEnv(b), std::nullopt);
}

TEST_F(LoadTest, MissingFileIsNoError) {
  const LoadResult r = load({(dir_ / "missing.env").string()});
  EXPECT_TRUE(r.status.ok());
  EXPECT_EQ(r.path, "");
  EXPECT_TRUE(load({""}).status.ok());
}

TEST_F(LoadTest, AcceptsLinesUpToOneByteBelowOneMebibyte) {
#ifdef _WIN32
  GTEST_SKIP() << "a Windows environment variable holds at most 32,767 characters";
#endif
  constexpr std::size_t kLongest = 1048575;
  const std::string before = key("BEFORE");
  const std::string longKey = key("LONG");
  const std::string after = key("AFTER");
  for (const std::size_t length : {kLongest, kLongest + 1}) {
    UnsetEnv(before);
    UnsetEnv(longKey);
    UnsetEnv(after);
    std::string line = longKey + "=";
    // Pads the whole line, name and "=" included, to the wanted length; the line end is not
    // counted.
    line.append(length - line.size(), 'x');
    const std::string path = write("long.env", before + "=1\n" + line + "\n" + after + "=1\n");
    const LoadResult r = load({path});
    EXPECT_EQ(r.path, path);
    // Holds in both rounds: variables from lines before an overlong one stay set although the load
    // reports an error.
    EXPECT_EQ(LookupEnv(before), "1");
    if (length == kLongest) {
      ASSERT_TRUE(r.status.ok()) << r.status.error().text();
      EXPECT_EQ(LookupEnv(longKey).value_or("").size(), kLongest - longKey.size() - 1);
      EXPECT_EQ(LookupEnv(after), "1");
    } else {
      ASSERT_FALSE(r.status.ok());
      EXPECT_EQ(r.status.error().text(), "reading " + path + ": line longer than 1048575 bytes");
      EXPECT_EQ(LookupEnv(longKey), std::nullopt);
      EXPECT_EQ(LookupEnv(after), std::nullopt);
    }
  }
}

TEST_F(LoadTest, ReportsAFileThatDoesNotOpen) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX path semantics";
#else
  // A path through a regular file exists in no form, but is not "missing" either.
  const std::string file = write("plain.env", "");
  const LoadResult r = load({file + "/x.env"});
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.error().text(), "open " + file + "/x.env: not a directory");
  // Stays empty because nothing was opened; a failure after opening still reports the path.
  EXPECT_EQ(r.path, "");
#endif
}

TEST_F(LoadTest, ReportsAFileWithoutReadPermission) {
#ifdef _WIN32
  GTEST_SKIP() << "no POSIX permission bits";
#else
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  const std::string path = write("locked.env", "A=1\n");
  // Permissions go only after the file is written, since the stream could not open it for writing
  // afterwards.
  fs::permissions(path, fs::perms::none);
  const LoadResult r = load({path});
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.error().text(), "open " + path + ": permission denied");
  EXPECT_EQ(r.path, "");
#endif
}

TEST_F(LoadTest, ReportsAReadFailureWithThePath) {
#ifdef _WIN32
  GTEST_SKIP() << "a directory does not open on Windows";
#else
  // A directory opens for reading on POSIX systems but every read fails.
  const std::string path = dir_.string();
  const LoadResult r = load({path});
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.error().text(), "read " + path + ": is a directory");
  EXPECT_EQ(r.path, path);
#endif
}

}  // namespace
}  // namespace corvane::dotenv
