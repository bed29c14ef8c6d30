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
  // Closes the descriptor now. Returns 0, or -1 with errno set: some file
  // systems report the file's last write-out error here.
  int close();
  // Gives up ownership and returns the descriptor.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// open(2), and openat(2) relative to the directory `dir`, retried on EINTR.
// Return the descriptor or -1 with errno set.
int open_retry(const char* path, int flags, mode_t mode = 0);
int open_retry_at(int dir, const char* path, int flags, mode_t mode = 0);

// Opens a file in the staging directory, which the tool (running as root)
// must never write through: a symbolic link under `path` fails with ELOOP,
// and anything but a regular file, checked on the open descriptor, fails
// as refuse_non_regular() says. Opening never blocks on a FIFO. Returns the
// descriptor or -1 with errno set. The _at form is relative to `dir`.
int open_regular(const char* path, int flags, mode_t mode = 0);
int open_regular_at(int dir, const char* path, int flags, mode_t mode = 0);

// Opens a file that the tool is about to write, as open_regular() does, and
// also refuses one that has a second name (EMLINK): written through, it
// would change a file elsewhere. With O_TRUNC the file is emptied only once
// it has passed every check. Returns the descriptor or -1 with errno set.
int open_sole_regular(const char* path, int flags, mode_t mode = 0);

// Opens /dev/null on each of descriptors 0 to 2 that is closed, so that no
// file opened later takes a standard stream's number and receives its
// lines. Returns 0, or -1 with errno set.
int open_standard_descriptors();

// Fails with the error that stands for an entry of file type `mode` where a
// regular file belongs: ELOOP for a symbolic link, EISDIR for a directory,
// EINVAL for anything else (a FIFO, a device, a socket). Returns -1.
int refuse_non_regular(mode_t mode);

// fsync(2), retried on EINTR. Returns 0 or -1 with errno set.
int fsync_retry(int fd);

// Forces the entries of the directory at `path` (names created, renamed or
// removed) to storage. Returns 0 or -1 with errno set.
int sync_directory(const char* path);

// sync_file_range(2) with 64-bit positions on every target, for starting
// and waiting on the write-out of part of a file. Returns 0 or -1 with errno
// set. It only schedules and waits, so fsync still decides durability; but
// a write-out error that a wait returns is then consumed for this open file,
// and the caller must treat it as the fsync failing.
int sync_range(int fd, uint64_t offset, uint64_t length, unsigned flags);

// Asks the kernel to drop the pages of `fd` in [offset, offset + length) from
// the page cache (to the end of the file when `length` is 0). Only pages that
// are clean, unmapped and not being written out go, and a large folio only
// when the range covers all of it. Advisory: nothing depends on it, so it
// reports nothing and leaves errno alone.
void drop_cached(int fd, uint64_t offset, uint64_t length);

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
