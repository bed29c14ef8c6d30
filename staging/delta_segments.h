// The segments of a delta package and the delta files they become: the
// table that the package splitter, the staging directory's bookkeeping and
// the host tool share. It knows nothing of either layer.
#pragma once

#include <cstdint>
#include <cstdio>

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

// A delta file is built under its name with this suffix and renamed into
// place once it is on storage, so its own name never holds part of a
// segment. What an interrupted run leaves under it is removed with the
// stale delta files.
inline constexpr char delta_temporary_suffix[] = ".tmp";

inline constexpr int kDeltaSegmentCount = 4;

// The segments in file order: the name that the console lines and the host
// tool show, the delta file it becomes in the staging directory, and the
// header field that gives its size.
struct delta_segment {
  const char* name;
  const char* delta_file;
  uint8_t (delta_package_header::*size_field)[4];
};
inline constexpr delta_segment delta_segment_table[kDeltaSegmentCount] = {
    {"kernel", "delta.zImage", &delta_package_header::kernel_size},
    {"platform", "delta.platform", &delta_package_header::platform_size},
    {"sbl", "delta.Sbl", &delta_package_header::sbl_size},
    {"modem", "delta.modem", &delta_package_header::modem_size},
};

// The name that a segment's delta file is built under: its own name with
// delta_temporary_suffix.
struct delta_temporary_name {
  char text[32];
};
inline delta_temporary_name temporary_name_of(int segment) {
  delta_temporary_name name;
  std::snprintf(name.text, sizeof(name.text), "%s%s", delta_segment_table[segment].delta_file,
                delta_temporary_suffix);
  return name;
}
