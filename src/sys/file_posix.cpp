// Opening a configuration-type file on POSIX systems without waiting for it.
#include "sys/file.hpp"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/reason.hpp"

namespace corvane::sys {

Result<File> OpenRegularForReading(const std::string& path) {
  // O_NONBLOCK makes the open of a FIFO return at once instead of waiting for a writer;
  // it has no effect on a regular file. Symbolic links are followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return Error("open " + path + ": " + core::OsReason(err),
                 boost::system::error_code(err, boost::system::generic_category()));
  }
  // The type of what was opened, not of what the name pointed at a moment earlier.
  struct stat st {};
  std::string refusal;
  if (::fstat(fd, &st) != 0) {
    refusal = "read " + path + ": " + core::OsReason(errno);
  } else if (S_ISDIR(st.st_mode)) {
    refusal = "read " + path + ": " + core::OsReason(EISDIR);
  } else if (!S_ISREG(st.st_mode)) {
    refusal = "read " + path + ": not a regular file";
  } else if (const int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    refusal = "read " + path + ": " + core::OsReason(errno);
  }
  if (!refusal.empty()) {
    ::close(fd);
    return Error(std::move(refusal));
  }
  std::FILE* f = ::fdopen(fd, "rb");
  if (f == nullptr) {
    const int err = errno;
    ::close(fd);
    return Error("open " + path + ": " + core::OsReason(err),
                 boost::system::error_code(err, boost::system::generic_category()));
  }
  return File(f);
}

}  // namespace corvane::sys
