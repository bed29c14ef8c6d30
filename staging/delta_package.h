// The delta package: a 36-byte header, `data_offset` ignored bytes, then the
// kernel, platform, sbl and modem segments back to back. Each segment is
// copied unchanged into its own delta file in the staging directory.
#pragma once

#include <cstdint>

// Bytes 0 to 35 of a delta package. Numeric fields are big-endian uint32.
//   offset  size  field
//        0     4  magic          "RBMT"
//        4     8  (not interpreted)
//       12     4  data_offset    bytes from the end of the header to kernel
//       16     4  kernel_size
//       20     4  platform_size
//       24     4  sbl_size
//       28     4  modem_size
//       32     4  (not interpreted)
struct delta_package_header {
  char magic[4];
  uint8_t unused0[8];
  uint8_t data_offset[4];
  uint8_t kernel_size[4];
  uint8_t platform_size[4];
  uint8_t sbl_size[4];
  uint8_t modem_size[4];
  uint8_t unused1[4];
};
static_assert(sizeof(delta_package_header) == 36);

// Returns the value of four big-endian bytes.
uint32_t load_be32(const uint8_t bytes[4]);

inline constexpr int kDeltaSegmentCount = 4;

// The segments in file order: the name that the console lines and the host
// tool show, and the base name of the delta file each one becomes.
struct delta_segment_name {
  const char* name;
  const char* delta_file;
};
inline constexpr delta_segment_name delta_segment_table[kDeltaSegmentCount] = {
    {"kernel", "delta.zImage"},
    {"platform", "delta.platform"},
    {"sbl", "delta.Sbl"},
    {"modem", "delta.modem"},
};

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

// Splits the package open on `fd`, named `path` in the lines printed, into
// the four delta files. The header is read from the descriptor's current
// offset, which must be the start of the file. A wrong magic is reported
// with the text of `stale_error`, the error that the last failed removal of
// a delta file left (0 for none). Returns the modem segment's byte count (0
// when it is empty), or -1 after printing why; the delta files of the
// segments before a failed one stay. `fd` stays open.
int64_t split_opened_package(int fd, const char* path, int stale_error);

// Opens the package at `path` and splits it as split_opened_package() does,
// with the error the process holds as the stale error.
int64_t split_delta_package(const char* path);

// Copies `size` bytes at `position` of the package `fd` into a new delta file
// at `path`, as make_delta_file() does, and prints the device's line for a
// failed step. Returns `size` (0 without touching `path` when `size` is 0),
// or -1 after printing why. `fd` stays open.
int64_t dp_split(int fd, uint64_t position, uint32_t size, const char* path);

// Told the segment's bytes copied so far after each block is written.
struct copy_progress {
  void (*report)(uint64_t bytes_done, void* context);
  void* context;
};

// The step at which building a delta file failed, and why, for the caller to
// report in its own words.
enum class copy_step {
  measure_package,  // the seek that measures the package failed
  package_short,    // the package does not hold the whole segment
  allocate,         // no copy buffer
  open,             // the directory, the temporary file, or a final name that refuses it
  read,             // reading the package failed, or it shrank while read
  write,            // writing the delta file failed
  sync,             // its write-out or fsync failed, or that of the directory
  rename,           // the final name refused the rename
};
struct copy_failure {
  copy_step step;
  int error;            // errno of the failing call; 0 when the package came up short
  int64_t read_result;  // package_short and read: what one read of the segment returned
};

// Builds the delta file at `path` from `size` bytes (not 0) at `position` of
// the package `fd`: copied through one fixed buffer into `path` +
// delta_temporary_suffix, forced to storage, renamed over any regular file at
// `path`, then the directory is forced. A link, directory or other
// non-regular file at `path` fails the step `open`, and any failure leaves
// neither file behind. Calls `progress` (when not null) as the copy goes on.
// Prints nothing: returns 0, or -1 with `*failure` saying what went wrong.
int make_delta_file(int fd, uint64_t position, uint32_t size, const char* path,
                    const copy_progress* progress, copy_failure* failure);
