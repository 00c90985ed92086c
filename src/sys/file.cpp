#include "sys/file.hpp"

#include <cerrno>
#include <filesystem>
#include <random>
#include <system_error>
#include <utility>

#include "core/reason.hpp"
#include "sys/file_descriptors.hpp"

namespace corvane::sys {

namespace {

Error openFailure(const std::string& path, int errnum) {
  return Error("open " + path + ": " + core::OsReason(errnum),
               boost::system::error_code(errnum, boost::system::generic_category()));
}

// Writes all of bytes to fd, whatever the system takes per call.
Status writeAll(int fd, const std::string& path, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const long n = detail::WriteSome(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("write " + path + ": " + core::OsReason(errno));
    }
    // A call may take less than it was offered: if 4 of 10 bytes went out, the next call offers 6
    // from offset 4.
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Status writeWhole(const std::string& path, std::string_view bytes, int mode, bool replace) {
  const int fd = detail::OpenForWriting(path, mode, replace);
  if (fd < 0) return openFailure(path, errno);
  // The status already holds the write's reason, so the close that follows cannot replace it.
  if (Status written = writeAll(fd, path, bytes); !written) {
    detail::CloseDescriptor(fd);
    return written;
  }
  // Some file systems report a delayed write error only here, so a failed close fails the whole
  // write.
  if (detail::CloseDescriptor(fd) != 0) return Error("close " + path + ": " + core::OsReason(errno));
  return {};
}

// Name clashes are retried this often; any other failure ends the attempts at once.
constexpr int kCreateAttempts = 10000;

std::string randomDigits() {
  // One generator per thread, seeded on first use, so concurrent callers need no lock.
  thread_local std::mt19937 generator(std::random_device{}());
  return std::to_string(generator());
}

}  // namespace

void FileCloser::operator()(std::FILE* f) const noexcept { std::fclose(f); }

Result<std::string> ReadFile(const std::string& path) {
  Result<File> file = OpenRegularForReading(path);
  if (!file) return file.error();
  constexpr std::size_t kChunk = 64 * 1024;
  std::string bytes;
  for (;;) {
    const std::size_t have = bytes.size();
    // Grows by a full chunk, then trims to what arrived. A short count is the end or an error,
    // told apart by ferror; a file of exactly 65,536 bytes takes a second round that reads 0.
    bytes.resize(have + kChunk);
    const std::size_t got = std::fread(bytes.data() + have, 1, kChunk, file->get());
    bytes.resize(have + got);
    if (got == kChunk) continue;
    if (std::ferror(file->get())) return Error("read " + path + ": " + core::OsReason(errno));
    return bytes;
  }
}

Status WriteFileWithMode(const std::string& path, std::string_view bytes, int mode) {
  return writeWhole(path, bytes, mode, /*replace=*/true);
}

Status CreateNewFile(const std::string& path, std::string_view bytes, int mode) {
  return writeWhole(path, bytes, mode, /*replace=*/false);
}

// The source keeps -1, so its destructor does not close the descriptor that now belongs here.
NewFile::NewFile(NewFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) detail::CloseDescriptor(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

NewFile::~NewFile() {
  if (fd_ >= 0) detail::CloseDescriptor(fd_);
}

Status NewFile::write(std::string_view bytes) {
  if (fd_ < 0) return Error("write " + path_ + ": " + core::OsReason(EBADF));
  if (Status written = writeAll(fd_, path_, bytes); !written) return written;
  if (detail::SyncToDevice(fd_) != 0) return Error("sync " + path_ + ": " + core::OsReason(errno));
  return {};
}

Status NewFile::close() {
  if (fd_ < 0) return {};
  // The descriptor is gone whatever close reports; retrying could close another's.
  if (detail::CloseDescriptor(std::exchange(fd_, -1)) != 0) {
    return Error("close " + path_ + ": " + core::OsReason(errno));
  }
  return {};
}

Result<NewFile> CreateTempFile(const std::string& dir, std::string_view pattern) {
  // "cfg-*.tmp" splits into "cfg-" and ".tmp"; without a star the whole pattern comes before the
  // digits.
  const std::size_t star = pattern.rfind('*');
  const std::string_view before = star == std::string_view::npos ? pattern : pattern.substr(0, star);
  const std::string_view after = star == std::string_view::npos ? std::string_view() : pattern.substr(star + 1);
  for (int attempt = 1;; ++attempt) {
    std::string name(before);
    name += randomDigits();
    name += after;
    std::string path = (std::filesystem::path(dir) / name).string();
    const int fd = detail::OpenForWriting(path, 0600, /*replace=*/false);
    if (fd >= 0) return NewFile(fd, std::move(path));
    // New digits are drawn on the next round. After the last attempt the clash itself is returned
    // as the failure.
    if (errno == EEXIST && attempt < kCreateAttempts) continue;
    return openFailure(path, errno);
  }
}

Result<std::string> ReplacementTarget(const std::string& path) {
  namespace fs = std::filesystem;
  // As many links as Linux follows in one lookup; more means a loop in practice.
  constexpr int kMaxLinks = 40;
  fs::path at(path);
  for (int links = 0;; ++links) {
    std::error_code ec;
    // Anything but a link (a file, nothing, or a path that cannot be looked at) is
    // replaced where it is; the replacement itself reports what is wrong with it.
    if (!fs::is_symlink(fs::symlink_status(at, ec)) || ec) return at.string();
    if (links == kMaxLinks) {
      const auto loop = boost::system::errc::make_error_code(boost::system::errc::too_many_symbolic_link_levels);
      return Error("resolve " + path + ": " + core::ReasonOf(loop), loop);
    }
    fs::path target = fs::read_symlink(at, ec);
    if (ec) {
      const boost::system::error_code code(ec);
      return Error("resolve " + path + ": " + core::ReasonOf(code), code);
    }
    // A relative link names a file beside the link, not beside the process.
    at = target.is_absolute() ? std::move(target) : at.parent_path() / target;
  }
}

}  // namespace corvane::sys
