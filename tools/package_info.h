// What the host tool reads from a delta package without copying it: the
// header's layout, the package's length and the first thing wrong with it.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "delta_package.h"
#include "file_io.h"
#include "report.h"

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

// What a file of type `mode` is, for a line: "a directory", "a FIFO", ...
const char* file_kind(mode_t mode);

// The problem with an input of the non-regular type `mode`: "a FIFO, not a
// regular file", "a directory, not a regular file" and the like.
std::string not_regular_problem(mode_t mode);

// The problem with the directory at `path` that could not be opened with
// `error`: for something else in its place (ENOTDIR), what it is ("a FIFO,
// not a directory", "a regular file, not a directory"); else the error's
// text.
std::string directory_problem(const char* path, int error);

// Opens the file at `path` for reading without blocking (a FIFO would wait
// for a writer) and measures it. Returns 0 for a regular file; otherwise
// -1 with `*fd` closed and the problem, without the path, in `*problem`:
// anything but a regular file is named by its kind, also one that cannot
// be opened.
int open_regular_input(const char* path, unique_fd* fd, struct stat* st, std::string* problem);

// Opens the package at `path` into `fd`, reads its header and measures it.
// Returns 0 when it is a delta package that holds every segment whole;
// otherwise -1 with the problem, without the path, in `problem` (kProblemSize
// bytes), and `info->known` saying what was learned: `layout` for a delta
// package with a segment not held whole (see `short_segment`). Prints nothing.
int read_package_info(const char* path, unique_fd* fd, package_info* info, char* problem);

// Bytes of the package behind the modem segment (0 when it ends before).
uint64_t trailing_bytes(const package_info& info);

// The listing of a delta package as a table, the path shown as
// shown_text() shows it.
std::string package_text(const package_info& info, const char* path);

// The listing as one JSON object on one line: "package" (the path as
// given, as json_text() carries it), "complete", "problem" (`problem`, null when complete) and
// every field that `info` knows, null for the others.
std::string package_json_line(const package_info& info, const char* path, const char* problem);

// The string that JSON carries for the bytes `text` (a path, a name, a
// magic): each UTF-8 character as it is, and each byte that is not part of
// one, and a NUL byte, as U+0000 followed by the byte's two lowercase hex
// digits ("a\xff" gives "a" U+0000 "ff"). A path never holds a NUL byte, so
// U+0000 always begins such a byte, and two different byte strings never
// give the same string.
std::string json_text(std::string_view text);

// `value`, whose strings must be valid UTF-8 (json_text() makes them so), as
// one line of compact JSON.
std::string json_line(const nlohmann::ordered_json& value);
