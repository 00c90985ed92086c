/*
 * Writes and reads real files and checks the contents, the permission bits and the error texts,
 * which start with the failed step and the path. The fixture gives each test a randomly named
 * directory, made before the body runs and deleted after it.
 */
#include "base/file.hpp"

#include <filesystem>
#include <random>
#include <string>

#include <boost/system/errc.hpp>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace corvane::base;
using corvane::Result;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("corvane-file-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // With ec, a failed deletion is reported there instead of being thrown out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path(const char* name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

TEST_F(FileTest, ReadsBackWhatWasWrittenAcrossReadChunks) {
  // Larger than one 64 KiB read, with NUL bytes and a final partial chunk.
  std::string bytes(200 * 1024 + 7, '\0');
  // The 204807 bytes fill three 64 KiB chunks and leave 8199 over.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
  ASSERT_EQ(WriteFileWithMode(path("a.bin"), bytes, 0644), "");
  Result<std::string> got = ReadFile(path("a.bin"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, bytes);

  ASSERT_EQ(WriteFileWithMode(path("a.bin"), "short", 0644), "");  // truncates
  EXPECT_EQ(*ReadFile(path("a.bin")), "short");
}

#if !defined(_WIN32)
TEST_F(FileTest, WritesTheGivenPermissionBits) {
  // 0600 has no group or other bits, so a usual umask cannot alter the result.
  ASSERT_EQ(WriteFileWithMode(path("secret"), "x", 0600), "");
  EXPECT_EQ(fs::status(path("secret")).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}
#endif

TEST_F(FileTest, NamesTheStepThePathAndTheReason) {
  Result<File> missing = OpenForReading(path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + path("missing") + ": no such file or directory");
  EXPECT_EQ(missing.error().code(), boost::system::errc::no_such_file_or_directory);

  EXPECT_EQ(ReadFile(path("missing")).error().text(), "open " + path("missing") + ": no such file or directory");
  EXPECT_EQ(WriteFileWithMode(path("no/dir"), "x", 0644), "open " + path("no/dir") + ": no such file or directory");
#if !defined(_WIN32)
  // A directory can be opened for reading on POSIX systems, so the failure comes one step later
  // and is named "read".
  EXPECT_EQ(ReadFile(dir_.string()).error().text(), "read " + dir_.string() + ": is a directory");
#endif
}

}  // namespace
