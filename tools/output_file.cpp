#include "output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// The path that the handler removes, written only while `armed` is 0.
char armed_path[PATH_MAX];
volatile sig_atomic_t armed = 0;

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Async-signal-safe: one unlink of a path prepared beforehand, then the
// signal's default action, which ends the process as the sender meant.
void remove_armed_and_reraise(int signal_number) {
  if (armed != 0) unlink(armed_path);
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

sigset_t cleanup_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : kCleanupSignals) sigaddset(&set, signal_number);
  return set;
}

// "DIR/.delta-package-HASH" for `path` DIR/NAME: HASH is the 64-bit FNV-1a
// hash of NAME in 16 hex digits. It names the output it belongs to and
// stays short, so a temporary name fits wherever NAME does.
std::string temporary_prefix(const char* path) {
  std::string dir = output_directory(path);
  const char* name = std::strrchr(path, '/');
  name = name == nullptr ? path : name + 1;
  uint64_t hash = 14695981039346656037u;
  for (const char* c = name; *c != '\0'; ++c) {
    hash = (hash ^ static_cast<unsigned char>(*c)) * 1099511628211u;
  }
  char hex[17];
  std::snprintf(hex, sizeof(hex), "%016" PRIx64, hash);
  return (dir == "/" ? "" : dir) + "/.delta-package-" + hex;
}

// Whether open(O_TMPFILE) failing with `error` means this file system or
// kernel has no unnamed files, rather than that the directory is wrong.
bool no_unnamed_files(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

// Creates the named temporary file and arms its removal; signals wait
// until it is armed, so none can leave it behind.
int open_named_output(const char* path, output_file* out) {
  out->temporary = temporary_prefix(path) + ".XXXXXX";
  sigset_t signals = cleanup_signals(), before;
  sigprocmask(SIG_BLOCK, &signals, &before);
  int fd = mkostemp(out->temporary.data(), O_CLOEXEC);
  int saved = errno;
  if (fd >= 0) remove_on_interrupt(out->temporary.c_str());
  sigprocmask(SIG_SETMASK, &before, nullptr);
  if (fd < 0) {
    out->temporary.clear();
    errno = saved;
    return -1;
  }
  out->fd.reset(fd);
  // mkostemp makes the file 0600; the tool's outputs are 0644 less the umask.
  mode_t mask = umask(0);
  umask(mask);
  if (fchmod(fd, kNewFileMode & ~mask) != 0) {
    discard_output(out);
    return -1;
  }
  return 0;
}

// Links the unnamed file `fd` in as `path`; fails with EEXIST when the
// name is taken. linkat(AT_EMPTY_PATH) needs CAP_DAC_READ_SEARCH: the
// descriptor's /proc link, followed, needs nothing.
int link_unnamed(int fd, const char* path) {
  char proc_path[64];
  std::snprintf(proc_path, sizeof(proc_path), "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, proc_path, AT_FDCWD, path, AT_SYMLINK_FOLLOW);
}

// flock(2), retried on EINTR. Returns 0, or -1 with errno set.
int flock_retry(int fd, int operation) {
  int rc;
  do {
    rc = flock(fd, operation);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

// Removes what a run killed between its two names left under `temporary`,
// and nothing that a run still going has there: a run holds a lock on its
// file from before it links it in under that name until after it renames
// it away. So the lock is waited for, and the name removed only if it still
// names the locked file, whose run is then gone. Returns 0 when the name
// may be tried again, or -1 with errno set.
int clear_replace_temporary(const std::string& temporary) {
  // Only a run's own file, a regular one, is opened to wait for its lock:
  // anything else there (a FIFO, a device) no run leaves, and opening it
  // would already act on it.
  struct stat st;
  if (lstat(temporary.c_str(), &st) != 0) return errno == ENOENT ? 0 : -1;
  // Held, and so locked, until the name is removed below: a second run
  // waiting on the same file then finds the name gone or another file's.
  unique_fd held;
  if (S_ISREG(st.st_mode)) {
    held.reset(
        open_retry(temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!held.ok() && errno == ENOENT) return 0;
    if (!held.ok()) return -1;
  }
  if (held.ok()) {
    struct stat held_st, named_st;
    if (flock_retry(held.get(), LOCK_EX) != 0 || fstat(held.get(), &held_st) != 0) return -1;
    if (lstat(temporary.c_str(), &named_st) != 0) return errno == ENOENT ? 0 : -1;
    // Renamed away meanwhile, and perhaps another run's file there now.
    if (held_st.st_dev != named_st.st_dev || held_st.st_ino != named_st.st_ino) return 0;
  }
  // The run's file, whose run is gone, or, never opened, what no run
  // leaves (a symbolic link, a FIFO, a device): it goes.
  return unlink(temporary.c_str()) == 0 || errno == ENOENT ? 0 : -1;
}

// Links the unnamed file `fd` in under replace_temporary(`path`), with its
// removal armed, and renames that over `path`, holding a lock on the file
// throughout, which tells other runs on `path` that the name is in use.
int link_unnamed_over(int fd, const char* path) {
  std::string temporary = replace_temporary(path);
  // No other process knows this file yet: the lock is taken at once. Where
  // none can be had, another run may remove the name before the rename,
  // which then fails.
  flock_retry(fd, LOCK_EX);
  sigset_t signals = cleanup_signals(), before;
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    sigprocmask(SIG_BLOCK, &signals, &before);
    int rc = link_unnamed(fd, temporary.c_str());
    int saved = errno;
    if (rc == 0) remove_on_interrupt(temporary.c_str());
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (rc != 0 && saved == EEXIST) {
      if (clear_replace_temporary(temporary) != 0) return -1;
      continue;
    }
    if (rc != 0) {
      errno = saved;
      return -1;
    }
    rc = rename(temporary.c_str(), path);
    saved = errno;
    if (rc != 0) unlink(temporary.c_str());
    disarm_interrupt_cleanup();
    flock_retry(fd, LOCK_UN);
    errno = saved;
    return rc;
  }
  errno = EEXIST;
  return -1;
}

// Gives the named temporary file its name `path`: a hard link, which
// refuses a name that is taken, or with `replace` a rename.
int link_named(const std::string& temporary, const char* path, bool replace) {
  if (replace) {
    if (clear_replace_temporary(replace_temporary(path)) != 0) return -1;
    return rename(temporary.c_str(), path);
  }
  int rc = link(temporary.c_str(), path);
  int saved = errno;
  unlink(temporary.c_str());
  errno = saved;
  return rc;
}

}  // namespace

std::string output_directory(const char* path) {
  std::string text = path;
  size_t slash = text.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : text.substr(0, slash);
}

// The same for every run on `path`, so the next run finds and removes what
// a run killed between its two names left.
std::string replace_temporary(const char* path) { return temporary_prefix(path) + ".tmp"; }

void install_interrupt_cleanup() {
  struct sigaction action = {};
  action.sa_handler = remove_armed_and_reraise;
  action.sa_mask = cleanup_signals();
  for (int signal_number : kCleanupSignals) {
    struct sigaction before;
    if (sigaction(signal_number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    sigaction(signal_number, &action, nullptr);
  }
}

void remove_on_interrupt(const char* path) {
  disarm_interrupt_cleanup();
  size_t length = std::strlen(path);
  if (length >= sizeof(armed_path)) return;
  std::memcpy(armed_path, path, length + 1);
  // The path is whole before the handler can see it armed.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  armed = 1;
}

void disarm_interrupt_cleanup() {
  armed = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

int open_output(const char* path, output_file* out) {
  out->temporary.clear();
  out->dir.reset(open_retry(output_directory(path).c_str(), O_RDONLY | O_DIRECTORY));
  if (!out->dir.ok()) return -1;
  // Without /proc an unnamed file could never be linked in.
  if (access("/proc/self/fd", F_OK) == 0) {
    out->fd.reset(open_retry_at(out->dir.get(), ".", O_TMPFILE | O_WRONLY, kNewFileMode));
    if (out->fd.ok()) return 0;
    if (!no_unnamed_files(errno)) return -1;
  }
  return open_named_output(path, out);
}

int commit_output(output_file* out, const char* path, bool replace) {
  int rc = fsync_retry(out->fd.get());
  if (rc == 0 && out->temporary.empty()) {
    rc = replace ? link_unnamed_over(out->fd.get(), path) : link_unnamed(out->fd.get(), path);
  } else if (rc == 0) {
    rc = link_named(out->temporary, path, replace);
    // A failed rename leaves the temporary for discard_output().
    if (rc == 0 || !replace) out->temporary.clear();
  }
  if (rc != 0) {
    discard_output(out);
    return -1;
  }
  disarm_interrupt_cleanup();
  return fsync_retry(out->dir.get());
}

void discard_output(output_file* out) {
  int saved = errno;
  if (!out->temporary.empty()) unlink(out->temporary.c_str());
  out->temporary.clear();
  disarm_interrupt_cleanup();
  out->fd.reset();
  errno = saved;
}
