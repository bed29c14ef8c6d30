#include "report.h"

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

}  // namespace

void write_report(std::string_view text) {
  if (report_error != 0) return;
  if (write_fully(STDOUT_FILENO, text.data(), text.size()) < 0) report_error = errno;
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
  (void)write_fully(STDERR_FILENO, line.data(), line.size());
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
