/*
 * Checks reading, creating, writing and renaming files against the real file system. Each test
 * works in a directory of its own, made before it and removed after it, so fixed names such as new
 * can't clash between tests. Failures are compared by their exact text, which names the step, the
 * path or paths and the reason. Permission bits and FIFOs are covered outside Windows only.
 */
#include "sys/file.hpp"

#include <filesystem>
#include <random>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <boost/system/errc.hpp>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using namespace corvane::sys;
using corvane::Result;
using corvane::Status;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random number in the name keeps test processes that run side by side out of each other's
    // directory.
    dir_ = fs::temp_directory_path() / ("corvane-file-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    fs::remove_all(dir_, ec);
  }
  std::string path(const char* name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

TEST_F(FileTest, ReadsBackWhatWasWrittenAcrossReadChunks) {
  // Larger than one 64 KiB read, with NUL bytes and a final partial chunk.
  std::string bytes(200 * 1024 + 7, '\0');
  // 31 is odd, so the low byte runs through all 256 values before it repeats, zero included. The
  // size, 204807 bytes, makes three chunks of 65536 and a rest of 8199.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
  ASSERT_TRUE(WriteFileWithMode(path("a.bin"), bytes, 0644).ok());
  Result<std::string> got = ReadFile(path("a.bin"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, bytes);

  ASSERT_TRUE(WriteFileWithMode(path("a.bin"), "short", 0644).ok());  // truncates
  EXPECT_EQ(*ReadFile(path("a.bin")), "short");
}

TEST_F(FileTest, CreateNewFileNeverTouchesAnExistingFile) {
  ASSERT_TRUE(CreateNewFile(path("new"), "first", 0644));
  EXPECT_EQ(*ReadFile(path("new")), "first");

  // The refusal must also leave the first content in place, so the file is read once more after
  // the error is checked.
  Status again = CreateNewFile(path("new"), "second", 0644);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "open " + path("new") + ": file exists");
  EXPECT_EQ(again.error().code(), boost::system::errc::file_exists);
  EXPECT_EQ(*ReadFile(path("new")), "first");
}

#if !defined(_WIN32)
TEST_F(FileTest, WritesTheGivenPermissionBits) {
  // 0600 has no group or other bits, so a usual umask such as 022 takes nothing from it and the
  // exact comparison holds.
  ASSERT_TRUE(WriteFileWithMode(path("secret"), "x", 0600).ok());
  EXPECT_EQ(fs::status(path("secret")).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}
#endif

TEST_F(FileTest, NamesTheStepThePathAndTheReason) {
  Result<File> missing = OpenForReading(path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + path("missing") + ": no such file or directory");
  EXPECT_EQ(missing.error().code(), boost::system::errc::no_such_file_or_directory);

  EXPECT_EQ(ReadFile(path("missing")).error().text(), "open " + path("missing") + ": no such file or directory");
  EXPECT_EQ(WriteFileWithMode(path("no/dir"), "x", 0644).error().text(),
            "open " + path("no/dir") + ": no such file or directory");
#if !defined(_WIN32)
  // The step named is read, not open: POSIX systems let a directory be opened for reading, so the
  // path alone doesn't fail at the open.
  EXPECT_EQ(ReadFile(dir_.string()).error().text(), "read " + dir_.string() + ": is a directory");
#endif
}

#if !defined(_WIN32)
// Only a regular file is read, reached through any chain of links; anything else is
// refused at once. A FIFO's plain open would wait for a writer (and its read for the
// writer to close), so a test that hangs here is the failure.
TEST_F(FileTest, ReadsOnlyRegularFilesWithoutWaiting) {
  ASSERT_TRUE(WriteFileWithMode(path("data"), "{}", 0644).ok());
  fs::create_symlink(path("data"), path("link1"));
  fs::create_symlink(path("link1"), path("link2"));
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(path("held").c_str(), 0600), 0);
  // A FIFO with a writer present: its open would succeed, then the read would wait.
  const int writer = ::open(path("held").c_str(), O_RDWR | O_CLOEXEC);
  // O_RDWR makes this one descriptor both reader and writer, so on Linux its open returns without
  // waiting for another process. It stays open until the cases are done.
  ASSERT_GE(writer, 0);
  fs::create_symlink(path("fifo"), path("to-fifo"));
  const struct {
    std::string name;
    std::string want;  // the bytes, or the error text after the path
  } cases[] = {
      {path("data"), "{}"},
      {path("link2"), "{}"},
      {path("fifo"), ": not a regular file"},
      {path("held"), ": not a regular file"},
      {path("to-fifo"), ": not a regular file"},
      {"/dev/null", ": not a regular file"},
      {dir_.string(), ": is a directory"},
  };
  for (const auto& c : cases) {
    const Result<std::string> got = ReadFile(c.name);
    // A leading colon and space marks an expected error; anything else is expected content. A new
    // case whose file content starts that way would be taken for an error.
    if (c.want.starts_with(": ")) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), "read " + c.name + c.want);
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
  ::close(writer);
}
#endif

TEST_F(FileTest, CreatesNewOwnerOnlyTempFilesNamedAfterThePattern) {
  // The same pattern is used twice in one directory, so the names must differ in the digits that
  // replace the star.
  Result<NewFile> a = CreateTempFile(dir_.string(), ".corvane-*.json");
  Result<NewFile> b = CreateTempFile(dir_.string(), ".corvane-*.json");
  ASSERT_TRUE(a && b) << (a ? b.error().text() : a.error().text());
  EXPECT_NE(a->path(), b->path());
  EXPECT_EQ(fs::path(a->path()).parent_path(), dir_);
  EXPECT_TRUE(std::regex_match(fs::path(a->path()).filename().string(), std::regex(R"(\.corvane-[0-9]+\.json)")))
      << a->path();
#if !defined(_WIN32)
  EXPECT_EQ(fs::status(a->path()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
#endif

  // The text after << is evaluated only when the check fails, so error() isn't called on a
  // successful result.
  const Status wrote = a->write("saved\n");
  EXPECT_TRUE(wrote.ok()) << wrote.error().text();
  EXPECT_TRUE(a->close().ok());
  EXPECT_TRUE(a->close().ok()) << "a second close does nothing";
  EXPECT_EQ(*ReadFile(a->path()), "saved\n");
}

TEST_F(FileTest, RenamesOverAnExistingFile) {
  ASSERT_TRUE(WriteFileWithMode(path("old"), "old content", 0644).ok());
  ASSERT_TRUE(WriteFileWithMode(path("new"), "new", 0644).ok());
  // The target holds the longer content, so reading back just new shows that it was replaced
  // whole.
  const Status renamed = RenameOver(path("new"), path("old"));
  ASSERT_TRUE(renamed.ok()) << renamed.error().text();
  EXPECT_EQ(*ReadFile(path("old")), "new");
  EXPECT_FALSE(fs::exists(path("new")));
}

TEST_F(FileTest, NamesTheStepThePathsAndTheReasonOfATempFileOrRename) {
  Result<NewFile> inMissing = CreateTempFile(path("missing"), "tmp-*");
  ASSERT_FALSE(inMissing);
  // The digits differ from run to run, so they are swapped for N before the text is compared
  // whole.
  const std::string text = std::regex_replace(inMissing.error().text(), std::regex("tmp-[0-9]+"), "tmp-N");
  EXPECT_EQ(text, "open " + (fs::path(path("missing")) / "tmp-N").string() + ": no such file or directory");

  // Neither name exists in the fresh directory; the text gives the source first, then the target.
  const Status renamed = RenameOver(path("a"), path("b"));
  ASSERT_FALSE(renamed.ok());
  EXPECT_EQ(renamed.error().text(), "rename " + path("a") + " " + path("b") + ": no such file or directory");
}

}  // namespace
