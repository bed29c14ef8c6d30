#include "syscall_faults.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

extern "C" {
off_t __real_lseek64(int fd, off_t offset, int whence);
ssize_t __real_read(int fd, void* buf, size_t count);
ssize_t __real_pread64(int fd, void* buf, size_t count, off_t offset);
ssize_t __real_write(int fd, const void* buf, size_t count);
int __real_fsync(int fd);
int __real_posix_fadvise64(int fd, off_t offset, off_t length, int advice);
int __real_fstat64(int fd, void* st);
#if defined(__arm__)
long __real_syscall(long number, ...);
#else
int __real_sync_file_range(int fd, off_t offset, off_t count, unsigned flags);
#endif
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* ptr, size_t size);
void __real_free(void* ptr);
}

namespace faults {
namespace {

constexpr int kCallKinds = 8;

bool armed = false;
bool track_heap = false;  // whether malloc and friends are counted
std::vector<step> script;
std::vector<bool> reached;
std::vector<int> matched;  // calls each named step has counted
int counts[kCallKinds];
uint64_t preaded;

// Live blocks allocated while armed. The code under test holds one or two at
// a time; a fixed table keeps the bookkeeping itself off the heap.
struct block {
  void* ptr;
  size_t size;
};
block live[64];
size_t live_bytes;
heap_use use;

// Whether the descriptor `fd` is open on a file named `name`.
bool names(int fd, const char* name) {
  char link[64];
  char target[4096];
  std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  ssize_t length = readlink(link, target, sizeof(target) - 1);
  if (length <= 0) return false;
  target[length] = '\0';
  const char* last = std::strrchr(target, '/');
  return std::strcmp(last != nullptr ? last + 1 : target, name) == 0;
}

// Counts the call on `fd` (-1: none) and returns the step that applies to
// it, if any.
const step* next(call which, int fd = -1) {
  if (!armed) return nullptr;
  int n = ++counts[static_cast<int>(which)];
  const step* applies = nullptr;
  for (size_t i = 0; i < script.size(); ++i) {
    const step& s = script[i];
    if (s.which != which) continue;
    int nth = n;
    if (s.name != nullptr) {
      if (fd < 0) continue;
      int saved = errno;
      bool named = names(fd, s.name);
      errno = saved;
      if (!named) continue;
      nth = ++matched[i];
    }
    if (s.nth == nth && applies == nullptr) {
      reached[i] = true;
      applies = &s;
    }
  }
  return applies;
}

// Applies a step to a call that moves `count` bytes: lowers the count, or
// says the call must fail (after setting errno).
bool lower_or_fail(const step* s, size_t* count) {
  if (s == nullptr) return false;
  if (s->cut < 0) {
    errno = s->err;
    return true;
  }
  if (static_cast<uint64_t>(s->cut) < *count) *count = static_cast<size_t>(s->cut);
  return false;
}

void track_alloc(void* ptr, size_t size) {
  if (!armed || !track_heap || ptr == nullptr) return;
  if (size > use.largest_request) use.largest_request = size;
  for (block& b : live) {
    if (b.ptr == nullptr) {
      b = {ptr, size};
      live_bytes += size;
      if (live_bytes > use.peak_live_bytes) use.peak_live_bytes = live_bytes;
      return;
    }
  }
  std::abort();  // more live blocks than any code under test should hold
}

void track_free(void* ptr) {
  if (ptr == nullptr) return;
  for (block& b : live) {
    if (b.ptr == ptr) {
      live_bytes -= b.size;
      b = {nullptr, 0};
      return;
    }
  }
}

}  // namespace

void arm(const std::vector<step>& plan) {
  script = plan;
  reached.assign(plan.size(), false);
  matched.assign(plan.size(), 0);
  for (int& c : counts) c = 0;
  preaded = 0;
  for (block& b : live) b = {nullptr, 0};
  live_bytes = 0;
  use = {};
  track_heap = true;
  armed = true;
}

void disarm() { armed = false; }

int calls(call which) { return counts[static_cast<int>(which)]; }
uint64_t bytes_preaded() { return preaded; }
int lowest_free_fd() {
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  close(fd);
  return fd;
}
bool plan_reached() {
  for (bool r : reached) {
    if (!r) return false;
  }
  return true;
}
bool any_step_reached() {
  for (bool r : reached) {
    if (r) return true;
  }
  return false;
}
heap_use heap() { return use; }

namespace {

constexpr const char* kCallNames[kCallKinds] = {"lseek", "read",       "pread",   "write",
                                                "fsync", "sync_range", "fadvise", "fstat"};
char plan_names[8][64];

void say_if_not_reached() {
  if (plan_reached()) return;
  static const char kLine[] = "fault plan not reached\n";
  (void)!write(STDERR_FILENO, kLine, sizeof(kLine) - 1);
}

}  // namespace

void arm_from_environment() {
  const char* text = std::getenv("FOTA_FAULT_PLAN");
  if (text == nullptr) return;
  std::vector<step> plan;
  for (const char* at = text; *at != '\0' && plan.size() < std::size(plan_names);) {
    char kind[16];
    char* name = plan_names[plan.size()];
    int nth = 0;
    int err = 0;
    int used = 0;
    if (std::sscanf(at, " %15s %63s %d %d%n", kind, name, &nth, &err, &used) != 4) break;
    for (int k = 0; k < kCallKinds; ++k) {
      if (std::strcmp(kind, kCallNames[k]) != 0) continue;
      plan.push_back(
          {static_cast<call>(k), nth, -1, err, std::strcmp(name, "*") == 0 ? nullptr : name});
    }
    at += used;
    while (*at == ';' || *at == ' ') ++at;
  }
  std::atexit(say_if_not_reached);
  arm(plan);
  // A whole program holds more blocks than the table tracks.
  track_heap = false;
}

}  // namespace faults

using faults::call;

extern "C" {

off_t __wrap_lseek64(int fd, off_t offset, int whence) {
  size_t unused = 0;
  if (faults::lower_or_fail(faults::next(call::lseek, fd), &unused)) return -1;
  return __real_lseek64(fd, offset, whence);
}

ssize_t __wrap_read(int fd, void* buf, size_t count) {
  if (faults::lower_or_fail(faults::next(call::read, fd), &count)) return -1;
  return __real_read(fd, buf, count);
}

ssize_t __wrap_pread64(int fd, void* buf, size_t count, off_t offset) {
  if (faults::lower_or_fail(faults::next(call::pread, fd), &count)) return -1;
  ssize_t n = __real_pread64(fd, buf, count, offset);
  if (faults::armed && n > 0) faults::preaded += static_cast<uint64_t>(n);
  return n;
}

ssize_t __wrap_write(int fd, const void* buf, size_t count) {
  if (faults::lower_or_fail(faults::next(call::write, fd), &count)) return -1;
  return __real_write(fd, buf, count);
}

int __wrap_fsync(int fd) {
  size_t unused = 0;
  if (faults::lower_or_fail(faults::next(call::fsync, fd), &unused)) return -1;
  return __real_fsync(fd);
}

int __wrap_fstat64(int fd, void* st) {
  size_t unused = 0;
  if (faults::lower_or_fail(faults::next(call::fstat, fd), &unused)) return -1;
  return __real_fstat64(fd, st);
}

int __wrap_posix_fadvise64(int fd, off_t offset, off_t length, int advice) {
  size_t unused = 0;
  int saved = errno;
  if (faults::lower_or_fail(faults::next(call::fadvise, fd), &unused)) {
    int error = errno;
    errno = saved;
    return error;
  }
  return __real_posix_fadvise64(fd, offset, length, advice);
}

#if defined(__arm__)
long __wrap_syscall(long number, ...) {
  // Every argument of the calls made here fits a register: forward six.
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (long& arg : a) arg = va_arg(ap, long);
  va_end(ap);
  if (number == __NR_arm_sync_file_range) {
    size_t unused = 0;
    if (faults::lower_or_fail(faults::next(call::sync_range, static_cast<int>(a[0])), &unused)) {
      return -1;
    }
  }
  return __real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
#else
int __wrap_sync_file_range(int fd, off_t offset, off_t count, unsigned flags) {
  size_t unused = 0;
  if (faults::lower_or_fail(faults::next(call::sync_range, fd), &unused)) return -1;
  return __real_sync_file_range(fd, offset, count, flags);
}
#endif

void* __wrap_malloc(size_t size) {
  void* ptr = __real_malloc(size);
  faults::track_alloc(ptr, size);
  return ptr;
}

void* __wrap_calloc(size_t count, size_t size) {
  void* ptr = __real_calloc(count, size);
  faults::track_alloc(ptr, count * size);
  return ptr;
}

void* __wrap_realloc(void* ptr, size_t size) {
  void* moved = __real_realloc(ptr, size);
  if (moved != nullptr || size == 0) faults::track_free(ptr);
  faults::track_alloc(moved, size);
  return moved;
}

void __wrap_free(void* ptr) {
  faults::track_free(ptr);
  __real_free(ptr);
}

}  // extern "C"
