// What the host tool reads from a delta package without copying it: the
// header's layout, the package's length and the first thing wrong with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "delta_package.h"
#include "file_io.h"

// Prefix of the host tool's own error lines.
inline constexpr const char* kToolName = "delta-package";

// How much of a package could be learned before a problem stopped the read.
enum class package_known {
  nothing,  // it could not be opened or read
  length,   // `length` only: shorter than the header
  magic,    // `length` and `magic`: not a delta package's magic
  layout,   // everything: a delta package, whole or not (see `short_segment`)
};

struct package_info {
  package_known known;
  char magic[4];
  delta_package_layout layout;
  uint64_t length;
  int short_segment;  // first non-empty segment not held whole, or -1
};

// The longest problem text, without the path.
inline constexpr size_t kProblemSize = 256;

// Prints "<tool>: <file>: <reason>", the one line of a failure, on standard
// error, after what the report on standard output holds so far.
void print_problem(const char* file, const char* reason);

// Opens the package at `path` into `fd`, reads its header and measures it.
// Returns 0 when it is a delta package that holds every segment whole;
// otherwise -1 with the problem, without the path, in `problem` (kProblemSize
// bytes), and `info->known` saying what was learned: `layout` for a delta
// package with a segment not held whole (see `short_segment`). Prints nothing.
int read_package_info(const char* path, unique_fd* fd, package_info* info, char* problem);

// Bytes of the package behind the modem segment (0 when it ends before).
uint64_t trailing_bytes(const package_info& info);

// The listing of a delta package on standard output as a table.
void print_package_text(const package_info& info, const char* path);

// The listing as one JSON object on one line: "package" (the path as
// given), "complete", "problem" (`problem`, null when complete) and every
// field that `info` knows, null for the others.
void print_package_json(const package_info& info, const char* path, const char* problem);

// Prints `value` as one line of compact JSON on standard output. Bytes that
// are not UTF-8 are replaced with U+FFFD rather than failing.
void print_json_line(const nlohmann::ordered_json& value);
