#include "output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "file_io.h"

namespace {

// The path that the handler removes, written only while `armed` is 0.
char armed_path[PATH_MAX];
volatile sig_atomic_t armed = 0;

// Async-signal-safe: one unlink of a path prepared beforehand, then the
// signal's default action, which ends the process as the sender meant.
void remove_armed_and_reraise(int signal_number) {
  if (armed != 0) unlink(armed_path);
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

// The directory part of `path`: "." when it has none, "/" for the root.
std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

void install_interrupt_cleanup() {
  struct sigaction action = {};
  action.sa_handler = remove_armed_and_reraise;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  for (int signal_number : {SIGINT, SIGTERM}) {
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

int create_temporary_beside(const char* path, std::string* temporary) {
  std::string dir = directory_of(path);
  const char* name = std::strrchr(path, '/');
  name = name == nullptr ? path : name + 1;
  *temporary = (dir == "/" ? "" : dir) + "/." + name + ".XXXXXX";
  // Blocked until armed: a signal in between would leave the new file.
  sigset_t interrupts, before;
  sigemptyset(&interrupts);
  sigaddset(&interrupts, SIGINT);
  sigaddset(&interrupts, SIGTERM);
  sigprocmask(SIG_BLOCK, &interrupts, &before);
  int fd = mkostemp(temporary->data(), O_CLOEXEC);
  int saved = errno;
  if (fd >= 0) remove_on_interrupt(temporary->c_str());
  sigprocmask(SIG_SETMASK, &before, nullptr);
  if (fd < 0) {
    errno = saved;
    return -1;
  }
  // mkostemp makes the file 0600; the tool's outputs are 0644 less the umask.
  mode_t mask = umask(0);
  umask(mask);
  if (fchmod(fd, kNewFileMode & ~mask) != 0) {
    saved = errno;
    close(fd);
    discard_temporary(*temporary);
    errno = saved;
    return -1;
  }
  return fd;
}

int commit_temporary(int fd, const std::string& temporary, const char* path) {
  if (fsync_retry(fd) != 0 || rename(temporary.c_str(), path) != 0) {
    discard_temporary(temporary);
    return -1;
  }
  disarm_interrupt_cleanup();
  return sync_directory(directory_of(path).c_str());
}

void discard_temporary(const std::string& temporary) {
  int saved = errno;
  unlink(temporary.c_str());
  disarm_interrupt_cleanup();
  errno = saved;
}
