#include "file_io.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

void unique_fd::reset(int fd) {
  // Never retry close(2) on EINTR: Linux has released the descriptor already.
  int saved = errno;
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  errno = saved;
}

int unique_fd::close() {
  // Not retried either: the descriptor is gone whatever close(2) returns.
  int rc = fd_ >= 0 ? ::close(fd_) : 0;
  fd_ = -1;
  return rc;
}

int open_retry(const char* path, int flags, mode_t mode) {
  return open_retry_at(AT_FDCWD, path, flags, mode);
}

int open_retry_at(int dir, const char* path, int flags, mode_t mode) {
  return retry_on_eintr([&] { return openat(dir, path, flags | O_CLOEXEC, mode); });
}

int refuse_non_regular(mode_t mode) {
  errno = S_ISLNK(mode) ? ELOOP : S_ISDIR(mode) ? EISDIR : EINVAL;
  return -1;
}

namespace {

// Opens `name` relative to `dir` without following a link and without
// blocking, and keeps it only if it is a regular file and, when `sole`, one
// with no other name. O_TRUNC is applied only after those checks pass.
int open_checked_at(int dir, const char* name, int flags, mode_t mode, bool sole) {
  int truncate = flags & O_TRUNC;
  // What is there is looked at before it is opened: opening a device or a
  // FIFO already acts on it (its driver runs, a waiting reader wakes). An
  // exclusive create opens nothing that exists, and a name found free is
  // created exclusively, so that nothing put there meanwhile is opened; if
  // something was, it is looked at once more. The check on the open
  // descriptor below still decides, whatever took the name.
  constexpr int kExclusive = O_CREAT | O_EXCL;
  struct stat st;
  unique_fd fd;
  int open_flags = 0;
  for (int attempt = 0; attempt < 2 && !fd.ok(); ++attempt) {
    open_flags = (flags & ~O_TRUNC) | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
    if ((flags & kExclusive) != kExclusive) {
      if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(st.st_mode)) return refuse_non_regular(st.st_mode);
      } else if (errno == ENOENT && (flags & O_CREAT) != 0) {
        open_flags |= O_EXCL;
      }
    }
    fd.reset(open_retry_at(dir, name, open_flags, mode));
    if (!fd.ok() && !(errno == EEXIST && (flags & O_EXCL) == 0)) break;
  }
  // A socket, or a FIFO opened for writing without a reader, refuses the
  // open itself: it is no regular file either.
  if (!fd.ok() && errno == ENXIO) errno = EINVAL;
  if (!fd.ok()) return -1;
  if (fstat(fd.get(), &st) != 0) {
    // A file this call created, and so its caller's to take back, would be
    // left behind with no descriptor to it.
    if ((open_flags & kExclusive) == kExclusive) {
      int error = errno;
      unlinkat(dir, name, 0);
      errno = error;
    }
    return -1;
  }
  if (!S_ISREG(st.st_mode)) return refuse_non_regular(st.st_mode);
  if (sole && st.st_nlink > 1) {
    errno = EMLINK;
    return -1;
  }
  if (truncate && st.st_size != 0 && retry_on_eintr([&] { return ftruncate(fd.get(), 0); }) < 0) {
    return -1;
  }
  // O_NONBLOCK only kept the open from waiting on a FIFO: a regular file
  // ignores it.
  return fd.release();
}

}  // namespace

int open_regular_at(int dir, const char* name, int flags, mode_t mode) {
  return open_checked_at(dir, name, flags, mode, false);
}

int open_sole_regular_at(int dir, const char* name, int flags, mode_t mode) {
  return open_checked_at(dir, name, flags, mode, true);
}

int open_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number is `fd` itself, as every lower one is open. A
    // standard stream stays open across exec, so no O_CLOEXEC.
    int opened = retry_on_eintr([&] { return open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY); });
    if (opened < 0) return -1;
    if (opened != fd) {
      ::close(opened);
      errno = EBADF;
      return -1;
    }
  }
  return 0;
}

int fsync_retry(int fd) {
  return retry_on_eintr([&] { return fsync(fd); });
}

int fsync_and_close(unique_fd* fd) {
  int rc = fsync_retry(fd->get());
  if (rc != 0) {
    fd->reset();
    return -1;
  }
  return fd->close();
}

int reserve_space(int fd, uint64_t length) {
  if (length == 0) return 0;
  // FALLOC_FL_KEEP_SIZE: the file's size still says how much was written.
  int rc = retry_on_eintr(
      [&] { return fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length)); });
  if (rc == 0 || errno == EOPNOTSUPP || errno == ENOSYS) return 0;
  return -1;
}

int sync_range(int fd, uint64_t offset, uint64_t length, unsigned flags) {
#if defined(__arm__)
  // 32-bit ARM has only the variant that puts the flags second, so that
  // both 64-bit arguments land in even/odd register pairs. The C libraries
  // of older devices lack a wrapper, so the call is made directly, with each
  // 64-bit value split into its halves by hand: syscall(2) cannot align them.
  return static_cast<int>(
      syscall(__NR_arm_sync_file_range, fd, flags, static_cast<uint32_t>(offset),
              static_cast<uint32_t>(offset >> 32), static_cast<uint32_t>(length),
              static_cast<uint32_t>(length >> 32)));
#else
  return sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), flags);
#endif
}

void drop_cached(int fd, uint64_t offset, uint64_t length) {
  // The call returns its error rather than setting errno; with 64-bit file
  // offsets it is posix_fadvise64, which on 32-bit ARM passes the advice
  // second so that both 64-bit arguments land in register pairs.
  int saved = errno;
  posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_DONTNEED);
  errno = saved;
}

namespace {

// Calls `read_some(buf, count, done)` until `count` bytes have arrived or it
// reports end of file, retrying EINTR. Returns the count read or -1.
template <typename ReadSome>
int64_t read_until_full(void* buf, size_t count, ReadSome read_some) {
  auto* p = static_cast<unsigned char*>(buf);
  size_t done = 0;
  while (done < count) {
    ssize_t n = retry_on_eintr([&] { return read_some(p + done, count - done, done); });
    if (n < 0) return -1;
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
    ssize_t n = retry_on_eintr([&] { return write(fd, p + done, count - done); });
    if (n < 0) return -1;
    // write(2) returns 0 only for a zero count; treat it as no progress.
    if (n == 0) {
      errno = EIO;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}
