// Files on Windows: opening a configuration-type file (the C runtime's open does not
// wait for a named pipe's writer, so only the type check is needed), the C runtime's
// descriptor calls, and a rename that replaces in one step and writes through.
#include "sys/file.hpp"

#include <cerrno>
#include <cstdio>

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include "core/reason.hpp"
#include "sys/file_descriptors.hpp"

namespace corvane::sys {

namespace detail {

int OpenForWriting(const std::string& path, int /*mode*/, bool replace) {
  int fd = -1;
  const int flags = _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT | (replace ? _O_TRUNC : _O_EXCL);
  const errno_t err = _sopen_s(&fd, path.c_str(), flags, _SH_DENYNO, _S_IREAD | _S_IWRITE);
  if (err != 0) errno = err;
  return err == 0 ? fd : -1;
}
long WriteSome(int fd, const char* data, std::size_t size) {
  constexpr std::size_t kMaxChunk = 1u << 30;  // _write takes an unsigned int count
  return _write(fd, data, static_cast<unsigned int>(size < kMaxChunk ? size : kMaxChunk));
}
int SyncToDevice(int fd) { return _commit(fd); }
int CloseDescriptor(int fd) { return _close(fd); }

}  // namespace detail

Result<File> OpenForReading(const std::string& path) {
  std::FILE* f = nullptr;
  if (const errno_t err = fopen_s(&f, path.c_str(), "rb"); err != 0) {
    return Error("open " + path + ": " + core::OsReason(err),
                 boost::system::error_code(err, boost::system::generic_category()));
  }
  return File(f);
}

Status RenameOver(const std::string& from, const std::string& to) {
  // Replaces `to` in one step even when it exists, and returns only once the rename is
  // on disk. (libstdc++'s filesystem::rename also allows a copy across volumes, which is
  // not atomic, and reduces the system's reason to EIO.) The A form reads the paths as
  // the C runtime's narrow functions do, so they name the same files as the open calls.
  if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
  const boost::system::error_code native(static_cast<int>(GetLastError()), boost::system::system_category());
  // Reported by its errno meaning where it has one ("no such file or directory"), as on
  // every other platform.
  const boost::system::error_condition portable = native.default_error_condition();
  const boost::system::error_code code = portable.category() == boost::system::generic_category()
                                             ? boost::system::error_code(portable.value(), portable.category())
                                             : native;
  return Error("rename " + from + " " + to + ": " + core::ReasonOf(code), code);
}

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
