// Opening a configuration-type file on Windows: the C runtime's open does not wait for
// a named pipe's writer, so only the type check is needed.
#include "sys/file.hpp"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include "core/reason.hpp"

namespace corvane::sys {

Result<File> OpenRegularForReading(const std::string& path) {
  int fd = -1;
  if (const errno_t err = _sopen_s(&fd, path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT, _SH_DENYNO, 0); err != 0) {
    return Error("open " + path + ": " + core::OsReason(err),
                 boost::system::error_code(err, boost::system::generic_category()));
  }
  struct _stat64 st {};
  std::string refusal;
  if (_fstat64(fd, &st) != 0) {
    refusal = "read " + path + ": " + core::OsReason(errno);
  } else if ((st.st_mode & _S_IFMT) == _S_IFDIR) {
    refusal = "read " + path + ": " + core::OsReason(EISDIR);
  } else if ((st.st_mode & _S_IFMT) != _S_IFREG) {
    refusal = "read " + path + ": not a regular file";
  }
  if (!refusal.empty()) {
    _close(fd);
    return Error(std::move(refusal));
  }
  std::FILE* f = _fdopen(fd, "rb");
  if (f == nullptr) {
    const int err = errno;
    _close(fd);
    return Error("open " + path + ": " + core::OsReason(err),
                 boost::system::error_code(err, boost::system::generic_category()));
  }
  return File(f);
}

}  // namespace corvane::sys
