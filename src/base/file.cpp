/*
 * Reads and writes whole files, turning failures into text that names the operation and the path.
 * OpenForReading returns a stream that closes itself, which ReadFile drains in chunks;
 * WriteFileWithMode has one body per platform and returns an empty string on success.
 */
#include "base/file.hpp"

#include <cerrno>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "base/reason.hpp"

namespace corvane::base {

namespace {

Error openFailure(const std::string& path, int errnum) {
  // The generic category reads the number as an errno value, which is what both fopen_s and fopen
  // supply.
  return Error("open " + path + ": " + OsReason(errnum),
               boost::system::error_code(errnum, boost::system::generic_category()));
}

}  // namespace

void FileCloser::operator()(std::FILE* f) const noexcept { std::fclose(f); }

Result<File> OpenForReading(const std::string& path) {
  std::FILE* f = nullptr;
#ifdef _WIN32
  if (const errno_t err = fopen_s(&f, path.c_str(), "rb"); err != 0) return openFailure(path, err);
#else
  f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return openFailure(path, errno);
#endif
  return File(f);
}

Result<std::string> ReadFile(const std::string& path) {
  Result<File> file = OpenForReading(path);
  if (!file) return file.error();
  constexpr std::size_t kChunk = 64 * 1024;
  std::string bytes;
  for (;;) {
    const std::size_t have = bytes.size();
    // Room for a full chunk is added first and trimmed to the bytes read afterwards. A file of
    // 100000 bytes gives 65536, then 34464, and the short count ends the loop; one of exactly
    // 65536 bytes needs a second read that gives 0.
    bytes.resize(have + kChunk);
    const std::size_t got = std::fread(bytes.data() + have, 1, kChunk, file->get());
    bytes.resize(have + got);
    if (got == kChunk) continue;
    if (std::ferror(file->get())) return Error("read " + path + ": " + OsReason(errno));
    return bytes;
  }
}

#ifdef _WIN32

std::string WriteFileWithMode(const std::string& path, std::string_view bytes, int /*mode*/) {
  std::FILE* f = nullptr;
  if (const errno_t err = fopen_s(&f, path.c_str(), "wb"); err != 0) return "open " + path + ": " + OsReason(err);
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // Closed even after a failed write, and checked because buffered bytes may reach the file only
  // here.
  const bool closed = std::fclose(f) == 0;
  if (!ok || !closed) return "write " + path + ": " + OsReason(errno);
  return {};
}

#else

std::string WriteFileWithMode(const std::string& path, std::string_view bytes, int mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return "open " + path + ": " + OsReason(errno);
  std::size_t done = 0;
  // write may accept fewer bytes than it was given, so each round continues from done.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Taken before close, which may overwrite errno.
      const std::string reason = OsReason(errno);
      ::close(fd);
      return "write " + path + ": " + reason;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return "close " + path + ": " + OsReason(errno);
  return {};
}

#endif

}  // namespace corvane::base
