#include "file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

void unique_fd::reset(int fd) {
  // Never retry close(2) on EINTR: Linux has released the descriptor already.
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

int open_retry(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int open_regular(const char* path, int flags, mode_t mode) {
  unique_fd fd(open_retry(path, flags | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, mode));
  if (!fd.ok()) return -1;
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return -1;
  }
  // O_NONBLOCK only kept the open from waiting on a FIFO: a regular file
  // ignores it.
  return fd.release();
}

namespace {

// Calls `read_some(buf, count, done)` until `count` bytes have arrived or it
// reports end of file, retrying EINTR. Returns the count read or -1.
template <typename ReadSome>
int64_t read_until_full(void* buf, size_t count, ReadSome read_some) {
  auto* p = static_cast<unsigned char*>(buf);
  size_t done = 0;
  while (done < count) {
    ssize_t n = read_some(p + done, count - done, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

}  // namespace

int64_t pread_fully(int fd, void* buf, size_t count, uint64_t offset) {
  return read_until_full(buf, count, [&](void* at, size_t left, size_t done) {
    return pread(fd, at, left, static_cast<off_t>(offset + done));
  });
}

int64_t read_fully(int fd, void* buf, size_t count) {
  return read_until_full(buf, count,
                         [&](void* at, size_t left, size_t) { return read(fd, at, left); });
}

int64_t write_fully(int fd, const void* buf, size_t count) {
  const auto* p = static_cast<const unsigned char*>(buf);
  size_t done = 0;
  while (done < count) {
    ssize_t n = write(fd, p + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // write(2) returns 0 only for a zero count; treat it as no progress.
    if (n == 0) {
      errno = EIO;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}
