#include "sys/file.hpp"

#include <cerrno>
#include <filesystem>
#include <random>
#include <system_error>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "core/reason.hpp"

namespace corvane::sys {

namespace {

Error openFailure(const std::string& path, int errnum) {
  return Error("open " + path + ": " + core::OsReason(errnum),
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
  Result<File> file = OpenRegularForReading(path);
  if (!file) return file.error();
  constexpr std::size_t kChunk = 64 * 1024;
  std::string bytes;
  for (;;) {
    const std::size_t have = bytes.size();
    bytes.resize(have + kChunk);
    const std::size_t got = std::fread(bytes.data() + have, 1, kChunk, file->get());
    bytes.resize(have + got);
    if (got == kChunk) continue;
    if (std::ferror(file->get())) return Error("read " + path + ": " + core::OsReason(errno));
    return bytes;
  }
}

#ifdef _WIN32

namespace {

Status writeWhole(const std::string& path, std::string_view bytes, int /*mode*/, bool replace) {
  int fd = -1;
  const int flags = _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT | (replace ? _O_TRUNC : _O_EXCL);
  if (const errno_t err = _sopen_s(&fd, path.c_str(), flags, _SH_DENYNO, _S_IREAD | _S_IWRITE); err != 0) {
    return openFailure(path, err);
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    constexpr std::size_t kMaxChunk = 1u << 30;  // _write takes an unsigned int count
    const std::size_t chunk = bytes.size() - done < kMaxChunk ? bytes.size() - done : kMaxChunk;
    const int n = _write(fd, bytes.data() + done, static_cast<unsigned int>(chunk));
    if (n < 0) {
      const int err = errno;
      _close(fd);
      return Error("write " + path + ": " + core::OsReason(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (_close(fd) != 0) return Error("close " + path + ": " + core::OsReason(errno));
  return {};
}

}  // namespace

#else

namespace {

Status writeWhole(const std::string& path, std::string_view bytes, int mode, bool replace) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (replace ? O_TRUNC : O_EXCL);
  const int fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
  if (fd < 0) return openFailure(path, errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string reason = core::OsReason(errno);
      ::close(fd);
      return Error("write " + path + ": " + reason);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return Error("close " + path + ": " + core::OsReason(errno));
  return {};
}

}  // namespace

#endif

std::string WriteFileWithMode(const std::string& path, std::string_view bytes, int mode) {
  Status written = writeWhole(path, bytes, mode, /*replace=*/true);
  return written ? std::string() : written.error().text();
}

Status CreateNewFile(const std::string& path, std::string_view bytes, int mode) {
  return writeWhole(path, bytes, mode, /*replace=*/false);
}

// The pieces of an atomic replacement. The descriptor calls are POSIX's; the Windows C
// runtime offers the same ones with a leading underscore.

namespace {

#ifdef _WIN32
int createExclusive(const std::string& path) {
  int fd = -1;
  const errno_t err = _sopen_s(&fd, path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY | _O_NOINHERIT,
                               _SH_DENYNO, _S_IREAD | _S_IWRITE);
  if (err != 0) errno = err;
  return err == 0 ? fd : -1;
}
long writeSome(int fd, const char* data, std::size_t size) {
  constexpr std::size_t kMaxChunk = 1u << 30;  // _write takes an unsigned int count
  return _write(fd, data, static_cast<unsigned int>(size < kMaxChunk ? size : kMaxChunk));
}
int syncToDevice(int fd) { return _commit(fd); }
int closeDescriptor(int fd) { return _close(fd); }
#else
int createExclusive(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(0600));
}
long writeSome(int fd, const char* data, std::size_t size) { return ::write(fd, data, size); }
int syncToDevice(int fd) { return ::fsync(fd); }
int closeDescriptor(int fd) { return ::close(fd); }
#endif

#ifndef _WIN32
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
#endif

// Name clashes are retried this often; any other failure ends the attempts at once.
constexpr int kCreateAttempts = 10000;

std::string randomDigits() {
  thread_local std::mt19937 generator(std::random_device{}());
  return std::to_string(generator());
}

}  // namespace

NewFile::NewFile(NewFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) closeDescriptor(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

NewFile::~NewFile() {
  if (fd_ >= 0) closeDescriptor(fd_);
}

Status NewFile::write(std::string_view bytes) {
  if (fd_ < 0) return Error("write " + path_ + ": " + core::OsReason(EBADF));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const long n = writeSome(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("write " + path_ + ": " + core::OsReason(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  if (syncToDevice(fd_) != 0) return Error("sync " + path_ + ": " + core::OsReason(errno));
  return {};
}

Status NewFile::close() {
  if (fd_ < 0) return {};
  // The descriptor is gone whatever close reports; retrying could close another's.
  if (closeDescriptor(std::exchange(fd_, -1)) != 0) return Error("close " + path_ + ": " + core::OsReason(errno));
  return {};
}

Result<NewFile> CreateTempFile(const std::string& dir, std::string_view pattern) {
  const std::size_t star = pattern.rfind('*');
  const std::string_view before = star == std::string_view::npos ? pattern : pattern.substr(0, star);
  const std::string_view after = star == std::string_view::npos ? std::string_view() : pattern.substr(star + 1);
  for (int attempt = 1;; ++attempt) {
    std::string name(before);
    name += randomDigits();
    name += after;
    std::string path = (std::filesystem::path(dir) / name).string();
    const int fd = createExclusive(path);
    if (fd >= 0) return NewFile(fd, std::move(path));
    if (errno == EEXIST && attempt < kCreateAttempts) continue;
    return openFailure(path, errno);
  }
}

#ifdef _WIN32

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

#else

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

#endif

}  // namespace corvane::sys
