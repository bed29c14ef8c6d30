// The host tool's two streams. Standard output carries the report: each
// line, or each listing that belongs together, is built in memory and
// written whole under a write lock (fcntl) on one byte of standard output,
// which every run of the tool takes, so runs in parallel on one pipe or
// file (xargs -P) never cut each other's lines, however long. Another
// program's lock is never waited for: the line is then written without
// the lock, in one write. A failed
// write is remembered and fails the command when it ends. Standard error
// gets one line per failure, written the same way.
#pragma once

#include <string>
#include <string_view>

// Prefix of the host tool's own error lines.
inline constexpr const char* kToolName = "delta-package";

// Writes `text` to standard output whole, under the lock. After a failed
// write nothing more is written.
void write_report(std::string_view text);

// Appends what printf would print to `out`.
__attribute__((format(printf, 2, 3))) void append_format(std::string* out, const char* format, ...);

// Returns `status` when every write to standard output went through;
// otherwise prints "delta-package: write error: REASON" and returns
// `failure` if that is the larger.
int finish_report(int status, int failure);

// `text` with every byte shown as the status reader shows a record's bytes,
// so that a path cannot break a line or send control bytes to a terminal.
std::string shown_text(std::string_view text);

// Writes `line` (ending in a newline) to standard error whole, under the lock.
void write_error_line(std::string_view line);

// "<tool>: <file>: <reason>\n", the one line of a failure, with `file`
// shown as shown_text() shows it.
std::string problem_line(std::string_view file, std::string_view reason);

// Prints problem_line() on standard error.
void print_problem(std::string_view file, std::string_view reason);

// "DIR/NAME", with one slash between them however many DIR ends in ("/"
// itself included), for lines and listings.
std::string path_in(std::string_view dir, std::string_view name);
