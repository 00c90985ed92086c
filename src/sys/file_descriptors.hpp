// The descriptor-level pieces under sys/file.hpp, one implementation per platform
// (file_posix.cpp, file_windows.cpp): POSIX's calls, and the Windows C runtime's ones
// with a leading underscore. Internal to sys. Each returns -1 (or false) with errno set
// on failure, as the calls it wraps do.
#pragma once

#include <cstddef>
#include <string>

namespace corvane::sys::detail {

// Opens path for writing in binary mode: created exclusively (never an existing file),
// or created or truncated when replace is set. mode applies where the file system has
// permission bits.
int OpenForWriting(const std::string& path, int mode, bool replace);

// Writes up to size bytes (Windows caps one call at 1 GiB).
long WriteSome(int fd, const char* data, std::size_t size);

// Flushes the file's data to the storage device.
int SyncToDevice(int fd);

int CloseDescriptor(int fd);

}  // namespace corvane::sys::detail
