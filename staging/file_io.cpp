#include "file_io.h"

#include <fcntl.h>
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

int64_t pread_fully(int fd, void* buf, size_t count, uint64_t offset) {
  auto* p = static_cast<unsigned char*>(buf);
  size_t done = 0;
  while (done < count) {
    ssize_t n = pread(fd, p + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

int64_t read_fully(int fd, void* buf, size_t count) {
  auto* p = static_cast<unsigned char*>(buf);
  size_t done = 0;
  while (done < count) {
    ssize_t n = read(fd, p + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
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
