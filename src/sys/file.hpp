// Reading and writing whole files, and the pieces of an atomic replacement (a new file
// created exclusively, then renamed over the old one). Failures name the operation, the
// path and the operating system's reason, as in "open corvane.json: permission denied".
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"

namespace corvane::sys {

struct FileCloser {
  void operator()(std::FILE* f) const noexcept;
};

// A C stream, closed when it goes out of scope.
using File = std::unique_ptr<std::FILE, FileCloser>;

// Opens path for reading in binary mode. The failure reads "open <path>: <reason>" and
// carries the system's code, so that a caller can tell a missing file
// (boost::system::errc::no_such_file_or_directory) from one it may not read.
Result<File> OpenForReading(const std::string& path);

// Opens path for reading in binary mode without waiting for anything the name may
// stand for, and only when it is a regular file (symbolic links followed, so a chain of
// links to a file opens). A FIFO, whose plain open waits for a writer and whose read
// waits for data, a device, a socket or a directory is closed again at once. Failures:
//   open <path>: <reason>            with the system's code, as OpenForReading
//   read <path>: is a directory
//   read <path>: not a regular file  (a FIFO, device or socket)
Result<File> OpenRegularForReading(const std::string& path);

// The bytes of the regular file at path (OpenRegularForReading), read in binary mode.
// Failures: those of OpenRegularForReading, and "read <path>: <reason>".
Result<std::string> ReadFile(const std::string& path);

// Writes a whole file with the given permission bits where the file system has them
// (0644 for the starter configuration); creates or truncates. Failures:
// "open <path>: <reason>", "write <path>: <reason>" or "close <path>: <reason>".
Status WriteFileWithMode(const std::string& path, std::string_view bytes, int mode);

// As WriteFileWithMode, but only when nothing is at path yet: the creation is exclusive,
// so an existing file is never opened, let alone truncated. An existing path fails with
// "open <path>: file exists" and the code boost::system::errc::file_exists.
Status CreateNewFile(const std::string& path, std::string_view bytes, int mode);

// A file this process has just created for writing. Closed, never removed, when it goes
// out of scope: removing a file that did not make it is the caller's decision.
class NewFile {
 public:
  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&& other) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  const std::string& path() const noexcept { return path_; }

  // Writes all of bytes, then flushes them to the storage device, so that a rename that
  // follows cannot leave an empty file behind after a system crash. Failures:
  // "write <path>: <reason>" or "sync <path>: <reason>".
  Status write(std::string_view bytes);

  // Closes the file; later calls do nothing. Failure: "close <path>: <reason>".
  Status close();

 private:
  friend Result<NewFile> CreateTempFile(const std::string& dir, std::string_view pattern);
  NewFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
};

// Creates a new file in dir (a directory path, "." for the current one) whose name is
// pattern with its last '*' replaced by random decimal digits (appended when there is no
// '*'), chosen so that the name is new: the creation is exclusive, so an existing file is
// never opened. The file is readable and writable by its owner only (mode 0600) where
// the file system has modes. Failure: "open <new file's path>: <reason>".
Result<NewFile> CreateTempFile(const std::string& dir, std::string_view pattern);

// The path that a replacement of path (CreateTempFile beside it, then RenameOver) must
// work on so that a symbolic link at path stays a link: path itself when it is not a
// symbolic link (also when nothing is there yet), else the end of its chain of links,
// each relative link taken from the directory that holds it. A dangling chain gives the
// missing file it names, which the replacement then creates. Failures:
//   resolve <path>: too many levels of symbolic links   (more than 40 links, or a loop)
//   resolve <path>: <reason>                            (a link that cannot be read)
Result<std::string> ReplacementTarget(const std::string& path);

// Renames from to to, replacing a file at to in one step: a reader of to sees the old
// file or the new one, never a mixture. The directory entry is flushed to the storage
// device afterwards, so the replacement survives a system crash. Failure:
// "rename <from> <to>: <reason>".
Status RenameOver(const std::string& from, const std::string& to);

}  // namespace corvane::sys
