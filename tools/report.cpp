#include "report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "file_io.h"
#include "staging_dir.h"

namespace {

// errno of the first failed write to standard output; 0 while none failed.
int report_error = 0;

// The byte that every run of the tool locks (a POSIX record lock) to write
// a line, far beyond any data, so that a lock found on it is another run's.
// Any other lock in the way (another program's on the whole file, say) is
// not waited for: nothing says when it would go.
constexpr off_t kLineLockByte = off_t{1} << 62;

// Sets or clears (`type` F_UNLCK) the lines' lock on `fd`, without waiting.
// Returns 0, or -1 with errno set.
int set_line_lock(int fd, short type, int command) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = kLineLockByte;
  lock.l_len = 1;
  return retry_on_eintr([&] { return fcntl(fd, command, &lock); });
}

// Takes the lines' lock on `fd`, waiting for as long as another run of the
// tool holds it, and no longer. Returns whether it is held: not where no
// lock can be had (a file system without locks), nor when another
// program's lock is in the way.
bool lock_for_line(int fd) {
  useconds_t pause = 100;
  for (;;) {
    if (set_line_lock(fd, F_WRLCK, F_SETLK) == 0) return true;
    if (errno != EAGAIN && errno != EACCES) return false;
    struct flock holder = {};
    holder.l_type = F_WRLCK;
    holder.l_whence = SEEK_SET;
    holder.l_start = kLineLockByte;
    holder.l_len = 1;
    if (retry_on_eintr([&] { return fcntl(fd, F_GETLK, &holder); }) != 0) return false;
    if (holder.l_type == F_UNLCK) continue;  // released meanwhile
    if (holder.l_start != kLineLockByte || holder.l_len != 1) return false;
    usleep(pause);
    pause = pause < 10000 ? pause * 2 : pause;
  }
}

// Writes all of `text` to `fd` while holding the lines' lock. A pipe takes
// a write longer than PIPE_BUF in pieces as room appears, and any other
// write, however short, can land between two pieces; so every run takes
// the lock, for every line. The lock belongs to the process, so runs that
// share one open pipe (the children of xargs) exclude each other, as
// flock(2), whose lock belongs to the shared open file, would not. Where
// no lock can be had, or another program's lock is in the way, the text is
// written all the same, in one write where the file takes it so. Returns
// 0, or -1 with errno set.
int write_whole(int fd, std::string_view text) {
  bool locked = lock_for_line(fd);
  int64_t rc = write_fully(fd, text.data(), text.size());
  int saved = errno;
  if (locked) set_line_lock(fd, F_UNLCK, F_SETLK);
  errno = saved;
  return rc < 0 ? -1 : 0;
}

}  // namespace

void write_report(std::string_view text) {
  if (report_error != 0) return;
  if (write_whole(STDOUT_FILENO, text) < 0) report_error = errno;
}

void append_format(std::string* out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (length > 0) {
    size_t at = out->size();
    out->resize(at + static_cast<size_t>(length) + 1);
    std::vsnprintf(out->data() + at, static_cast<size_t>(length) + 1, format, again);
    out->resize(at + static_cast<size_t>(length));
  }
  va_end(again);
}

int finish_report(int status, int failure) {
  if (report_error == 0) return status;
  write_error_line(std::string(kToolName) + ": write error: " + std::strerror(report_error) + "\n");
  return status > failure ? status : failure;
}

std::string shown_text(std::string_view text) {
  std::string out;
  char buf[5];
  for (char c : text) out.append(buf, append_shown_byte(buf, static_cast<unsigned char>(c)));
  return out;
}

void write_error_line(std::string_view line) {
  // Nothing is left to tell when standard error itself fails.
  (void)write_whole(STDERR_FILENO, line);
}

std::string problem_line(std::string_view file, std::string_view reason) {
  std::string line = std::string(kToolName) + ": " + shown_text(file) + ": ";
  line.append(reason);
  line += '\n';
  return line;
}

void print_problem(std::string_view file, std::string_view reason) {
  write_error_line(problem_line(file, reason));
}

std::string path_in(std::string_view dir, std::string_view name) {
  size_t end = dir.find_last_not_of('/');
  std::string path(dir.substr(0, end == std::string_view::npos ? 0 : end + 1));
  path += '/';
  path.append(name);
  return path;
}
