// Files on POSIX systems: opening without waiting, the descriptor calls, and a rename
// made durable by flushing its directory.
#include "sys/file.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/reason.hpp"
#include "sys/file_descriptors.hpp"

namespace corvane::sys {

namespace detail {

int OpenForWriting(const std::string& path, int mode, bool replace) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (replace ? O_TRUNC : O_EXCL);
  return ::open(path.c_str(), flags, static_cast<mode_t>(mode));
}
long WriteSome(int fd, const char* data, std::size_t size) { return ::write(fd, data, size); }
int SyncToDevice(int fd) { return ::fsync(fd); }
int CloseDescriptor(int fd) { return ::close(fd); }

}  // namespace detail

namespace {

// Makes a rename into the directory of path durable: without it a system crash soon
// after the rename can bring back the old directory entry, or none. Best effort: the
// rename itself has happened, so a failure here is not reported as a failed
// replacement. Windows makes the rename durable in the rename call itself.
void syncParentDirectory(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  const char* dir = parent.empty() ? "." : parent.c_str();
  const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

Result<File> OpenForReading(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    const int err = errno;
    return Error("open " + path + ": " + core::OsReason(err),
                 boost::system::error_code(err, boost::system::generic_category()));
  }
  return File(f);
}

Status RenameOver(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  if (!ec) {
    syncParentDirectory(to);
    return {};
  }
  const boost::system::error_code code(ec);
  return Error("rename " + from + " " + to + ": " + core::ReasonOf(code), code);
}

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
