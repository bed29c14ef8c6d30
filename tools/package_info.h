// What the host tool reads from a delta package without copying it: the
// header's layout, the package's length and the first thing wrong with it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "delta_package.h"
#include "file_io.h"

// Prefix of the host tool's own error lines.
inline constexpr const char* kToolName = "delta-package";

struct package_info {
  delta_package_layout layout;
  uint64_t length;
  int short_segment;  // first non-empty segment not held whole, or -1
};

// Opens the package at `path` into `fd`, reads its header and measures it.
// Returns 0 when the header is a delta package's, whole or not (see
// `short_segment`), or -1 after printing one line naming `path` and the
// problem on standard error.
int open_package_info(const char* path, unique_fd* fd, package_info* info);

// Bytes of the package behind the modem segment (0 when it ends before).
uint64_t trailing_bytes(const package_info& info);

// Puts the problem with a package that is not whole into `text`, without the
// path, e.g. "the platform segment ... runs 30 bytes past the end ...".
void describe_short_package(const package_info& info, char* text, size_t text_size);

// Prints the "<tool>: <path>: <problem>" line for a package not held whole.
void print_short_package(const package_info& info, const char* path);

// The listing on standard output, as a table or as one JSON object.
void print_package_text(const package_info& info, const char* path);
void print_package_json(const package_info& info);
