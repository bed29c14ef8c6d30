// The delta package: a 36-byte header, `data_offset` ignored bytes, then the
// kernel, platform, sbl and modem segments back to back. Each segment is
// copied unchanged into its own delta file in the staging directory.
#pragma once

#include <cstdint>

#include "delta_segments.h"
#include "staging_dir.h"

// Returns the value of four big-endian bytes.
uint32_t load_be32(const uint8_t bytes[4]);

// Where a header puts the segments. Positions are 64-bit: 36 + data_offset
// plus four sizes of up to 4 GiB - 1 reach past 4 GiB and never wrap.
struct delta_package_layout {
  uint32_t data_offset;
  uint32_t size[kDeltaSegmentCount];
  uint64_t offset[kDeltaSegmentCount];
  uint64_t end;  // one past the modem segment's last byte
};

// Decodes a header. Returns false, leaving `layout` and errno alone, when the
// magic is not "RBMT".
bool decode_delta_package_header(const delta_package_header& header, delta_package_layout* layout);

// Whether a package of `length` bytes holds all `size` bytes at `position`.
// No position or size, however large, can wrap the comparison.
bool package_holds(uint64_t length, uint64_t position, uint64_t size);

// Returns the index of the first non-empty segment that a package of
// `length` bytes does not hold whole, or -1 when it holds every one.
int first_short_segment(const delta_package_layout& layout, uint64_t length);

// Writes the magic `magic` as the lines show it into `shown` (room for 17
// bytes): printable bytes as they are, others, a quote and a backslash as
// \xHH escapes.
void show_package_magic(const char magic[4], char shown[17]);

// Opens the package at `path` for reading without waiting: a FIFO that no
// writer opens is opened at once (and then refused by the split). Returns
// the descriptor, still non-blocking, so that the split's header read does
// not wait either (a terminal fails it with EAGAIN), or -1 with errno set.
// The split makes it blocking once the header is read.
int open_delta_package(const char* path);

// Splits the package open on `package` (from open_delta_package()), named
// `path` in the lines printed, into the delta files of the staging
// directory `dir`, as fota-stage does. The splitter takes the package over:
// it reads through a descriptor of its own, the next free number, which its
// read diagnostic shows, and closes `*package`. The header is read from the
// current offset, which must be the start of the file; a pipe or socket
// fails that read (ESPIPE), as a directory does (EISDIR). A wrong magic is
// named in the "Not a delta package" line. Returns the modem segment's byte
// count (0 when it is empty), or -1 after printing why; then the delta files
// of the segments before the failed one may stay, for the caller to take
// back.
int64_t split_delta_package(unique_fd* package, const char* path, const staging_dir& dir);

// As split_delta_package() for a staging directory that does not exist at
// `dir_path`, `error` saying why (from open_staging_dir()): the package is
// checked and its lines printed as far as a split gets before it makes a
// delta file, and then the first non-empty segment fails to open its delta
// file with `error`. Writes nothing. Returns 0 when every segment is empty,
// else -1.
int64_t split_without_directory(unique_fd* package, const char* path, const char* dir_path,
                                int error);

// Told the bytes copied so far, of all segments together, after each block
// is written.
struct copy_progress {
  void (*report)(uint64_t bytes_done, void* context);
  void* context;
};

// The step at which building the delta files failed, and why, for the caller
// to report in its own words.
enum class copy_step {
  measure_package,  // the seek that measures the package failed
  package_short,    // the package does not hold the whole segment
  allocate,         // no copy buffer
  create,           // the temporary file could not be made
  open,             // a final name that refuses the delta file
  reserve,          // no room for the segment on the file system
  read,             // reading the package failed, or it shrank while read
  write,            // writing the delta file failed
  sync,             // its write-out or fsync failed, or that of the directory
  rename,           // the final name refused the rename
};
struct copy_failure {
  int segment;  // the segment whose delta file failed
  copy_step step;
  int error;            // errno of the failing call; 0 when the package came up short
  int64_t read_result;  // package_short and read: what one read of the segment returned
};

// Builds the delta file of each non-empty segment of the package `fd` in the
// directory `dir`. First the package's length is checked against every
// segment, and each delta file's temporary file (its name +
// delta_temporary_suffix) is made, its size reserved and its descriptor
// kept, so that a package cut short or too large for the space, or a
// descriptor limit too low to hold every temporary file open at once
// (EMFILE), fails before a byte is written. Then each segment is copied
// through one fixed buffer into its temporary file, forced to storage,
// renamed over any regular file under its name, and the directory is
// forced. A link, directory or other non-regular file under a delta file's
// name fails the step `open`. On failure no temporary file is left, nor a
// delta file that this call put in place for the failed segment; those of
// the earlier segments stay, for the caller to take back. Calls `progress`
// (when not null) as the copy goes on. Prints nothing: returns 0, or -1
// with `*failure` saying what went wrong.
int make_delta_files(int fd, const delta_package_layout& layout, int dir,
                     const copy_progress* progress, copy_failure* failure);
