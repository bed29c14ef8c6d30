// Small POSIX file helpers shared by the staging code: one owner per file
// descriptor, and reads and writes that survive short counts and EINTR.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Every position in this tool is a 64-bit file offset, also on 32-bit ARM.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

// Mode of every file the tool creates, less the umask.
inline constexpr mode_t kNewFileMode = 0644;

// Owns one file descriptor and closes it when it goes out of scope.
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  ~unique_fd() { reset(); }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void reset(int fd = -1);
  // Gives up ownership and returns the descriptor.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// open(2), retried on EINTR. Returns the descriptor or -1 with errno set.
int open_retry(const char* path, int flags, mode_t mode = 0);

// Opens a file in the staging directory, which the tool (running as root)
// must never write through: a symbolic link under `path` fails with ELOOP,
// and anything but a regular file, checked on the open descriptor, fails
// with EISDIR for a directory and EINVAL for the rest (a FIFO, a device).
// Opening never blocks on a FIFO. Returns the descriptor or -1 with errno.
int open_regular(const char* path, int flags, mode_t mode = 0);

// Reads up to `count` bytes at `offset` without moving the file position.
// Returns the number read, which is short only at end of file, or -1 with
// errno set if a read fails.
int64_t pread_fully(int fd, void* buf, size_t count, uint64_t offset);

// Reads up to `count` bytes from the current position. Returns the number
// read, short only at end of file, or -1 with errno set.
int64_t read_fully(int fd, void* buf, size_t count);

// Writes all `count` bytes at the current position. Returns `count`, or -1
// with errno set as soon as a write fails (some bytes may have gone out).
int64_t write_fully(int fd, const void* buf, size_t count);
