// delta-package create: builds a delta package from up to four segment files,
// for tests, the sample run and integrators preparing test packages.
//
//   delta-package create [-d DATA_OFFSET] [-t TRAILING] OUTPUT [KERNEL [PLATFORM [SBL [MODEM]]]]
//
// A segment not named is empty. DATA_OFFSET bytes of filler sit between the
// header and the kernel segment and TRAILING bytes of filler behind the modem
// segment; the splitter must ignore both. Header fields are big-endian.

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "delta_package.h"
#include "file_io.h"
#include "package_info.h"
#include "subcommands.h"

namespace {

constexpr unsigned char kFiller = 0xa5;

constexpr const char* kCreateUsage =
    "usage: delta-package create [-d DATA_OFFSET] [-t TRAILING] OUTPUT\n"
    "                            [KERNEL [PLATFORM [SBL [MODEM]]]]\n"
    "\n"
    "Builds the delta package OUTPUT from up to four segment files, in this order;\n"
    "a segment not named is empty. DATA_OFFSET bytes of filler go between the\n"
    "header and the kernel segment, TRAILING bytes behind the modem segment\n"
    "(decimal or 0x-prefixed, 0 by default). Prints the sizes it wrote.\n";

void store_be32(uint8_t out[4], uint32_t value) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

// Parses a decimal or 0x-prefixed count that fits in 32 bits.
bool parse_u32(const char* text, uint32_t* out) {
  errno = 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || value > UINT32_MAX) {
    return false;
  }
  *out = static_cast<uint32_t>(value);
  return true;
}

// Returns the size of the file at `path` if it fits a segment, else -1.
int64_t segment_size(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) {
    std::fprintf(stderr, "%s: %s: %s\n", kToolName, path, std::strerror(errno));
    return -1;
  }
  if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode)) {
    std::fprintf(stderr, "%s: %s: not a regular file\n", kToolName, path);
    return -1;
  }
  if (static_cast<uint64_t>(st.st_size) > UINT32_MAX) {
    std::fprintf(stderr, "%s: %s: larger than 4 GiB - 1\n", kToolName, path);
    return -1;
  }
  return st.st_size;
}

// Writes `count` filler bytes to `out`. Returns false with errno set.
bool write_filler(int out, uint64_t count, unsigned char* buf, size_t buf_size) {
  std::memset(buf, kFiller, buf_size);
  while (count > 0) {
    size_t chunk = count < buf_size ? static_cast<size_t>(count) : buf_size;
    if (write_fully(out, buf, chunk) < 0) return false;
    count -= chunk;
  }
  return true;
}

// Appends exactly `size` bytes of `path` to `out`. A problem with `path` is
// reported here; a failed write returns false with errno set.
bool append_file(int out, const char* path, uint64_t size, unsigned char* buf, size_t buf_size,
                 bool* input_failed) {
  unique_fd in(open_retry(path, O_RDONLY));
  if (!in.ok()) {
    std::fprintf(stderr, "%s: %s: %s\n", kToolName, path, std::strerror(errno));
    *input_failed = true;
    return false;
  }
  while (size > 0) {
    size_t chunk = size < buf_size ? static_cast<size_t>(size) : buf_size;
    int64_t got = read_fully(in.get(), buf, chunk);
    if (got != static_cast<int64_t>(chunk)) {
      std::fprintf(stderr, "%s: %s: %s\n", kToolName, path,
                   got < 0 ? std::strerror(errno) : "file changed while read");
      *input_failed = true;
      return false;
    }
    if (write_fully(out, buf, chunk) < 0) return false;
    size -= chunk;
  }
  return true;
}

}  // namespace

int create_command(int argc, char** argv) {
  uint32_t data_offset = 0;
  uint32_t trailing = 0;
  opterr = 0;
  for (int opt; (opt = getopt_long(argc, argv, "d:t:", kHelpOnlyOptions, nullptr)) != -1;) {
    if (opt == 'h') return show_help(kCreateUsage);
    uint32_t* target = opt == 'd' ? &data_offset : opt == 't' ? &trailing : nullptr;
    if (target == nullptr || !parse_u32(optarg, target)) return usage_error(kCreateUsage);
  }
  int segment_count = argc - optind - 1;
  if (segment_count < 0 || segment_count > 4) return usage_error(kCreateUsage);
  const char* output = argv[optind];
  const char* const* segment_paths = argv + optind + 1;

  delta_package_header header{};
  std::memcpy(header.magic, "RBMT", sizeof(header.magic));
  store_be32(header.data_offset, data_offset);
  uint8_t(*size_fields[4])[4] = {&header.kernel_size, &header.platform_size, &header.sbl_size,
                                 &header.modem_size};
  uint32_t sizes[4] = {};
  for (int i = 0; i < segment_count; ++i) {
    int64_t size = segment_size(segment_paths[i]);
    if (size < 0) return 1;
    sizes[i] = static_cast<uint32_t>(size);
  }
  for (int i = 0; i < 4; ++i) store_be32(*size_fields[i], sizes[i]);

  constexpr size_t kBufSize = 1 << 20;
  std::unique_ptr<unsigned char, decltype(&std::free)> buf(
      static_cast<unsigned char*>(std::malloc(kBufSize)), &std::free);
  unique_fd out(open_retry(output, O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (!buf || !out.ok()) {
    std::fprintf(stderr, "%s: %s: %s\n", kToolName, output, std::strerror(errno));
    return 1;
  }
  bool ok = write_fully(out.get(), &header, sizeof(header)) >= 0 &&
            write_filler(out.get(), data_offset, buf.get(), kBufSize);
  bool input_failed = false;
  for (int i = 0; ok && i < segment_count; ++i) {
    ok = append_file(out.get(), segment_paths[i], sizes[i], buf.get(), kBufSize, &input_failed);
  }
  ok = ok && write_filler(out.get(), trailing, buf.get(), kBufSize);
  if (input_failed) return 1;
  if (!ok) {
    std::fprintf(stderr, "%s: %s: %s\n", kToolName, output, std::strerror(errno));
    return 1;
  }

  std::printf("%s: data_offset %" PRIu32, output, data_offset);
  for (int i = 0; i < 4; ++i) std::printf(", %s %" PRIu32, delta_segment_table[i].name, sizes[i]);
  std::printf(", trailing %" PRIu32 "\n", trailing);
  return 0;
}
