// Small POSIX file helpers shared by the staging code: one owner per file
// descriptor, and reads and writes that survive short counts and EINTR.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

// Every position in this tool is a 64-bit file offset, also on 32-bit ARM.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

// Mode of every file the tool creates, less the umask.
inline constexpr mode_t kNewFileMode = 0644;

// Calls `call` again for as long as it fails with EINTR, as libbase's
// TEMP_FAILURE_RETRY does. Returns its last result.
template <typename Call>
auto retry_on_eintr(Call call) {
  decltype(call()) rc;
  do {
    rc = call();
  } while (rc == -1 && errno == EINTR);
  return rc;
}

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
  // Closes the descriptor it owns, if any, and takes `fd`. Keeps errno, so
  // that an error path that drops a descriptor still reports the failure
  // that made it give up.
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

// open(2), and openat(2) relative to the directory `dir`, close-on-exec and
// retried on EINTR. Return the descriptor or -1 with errno set.
int open_retry(const char* path, int flags, mode_t mode = 0);
int open_retry_at(int dir, const char* path, int flags, mode_t mode = 0);

// Opens `name` in the directory `dir` for a tool that runs as root and must
// never write through what it finds there: a symbolic link fails with
// ELOOP, and anything but a regular file fails as refuse_non_regular()
// says, checked on the open descriptor and, but for an exclusive create,
// before the open too, so that no device or FIFO found there is ever opened.
// Opening never blocks on a FIFO. With O_TRUNC the file is emptied only once
// it has passed the checks. Returns the descriptor or -1 with errno set.
int open_regular_at(int dir, const char* name, int flags, mode_t mode = 0);

// As open_regular_at(), and also refuses a file that has a second name
// (EMLINK): written through, it would change a file elsewhere.
int open_sole_regular_at(int dir, const char* name, int flags, mode_t mode = 0);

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

// Forces `fd` to storage and closes it, whatever the fsync gave. Returns 0,
// or -1 with errno set when either failed.
int fsync_and_close(unique_fd* fd);

// Reserves the first `length` bytes of the new, empty file `fd` on its
// file system (fallocate(2)), so that a copy into it cannot run out of
// space half way. Returns 0, also where the file system cannot reserve
// space (the copy then finds out as it goes), or -1 with errno set: ENOSPC
// when there is no room for it.
int reserve_space(int fd, uint64_t length);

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
