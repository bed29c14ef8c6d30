// delta-package create: builds a delta package from up to four segment files,
// for tests, the sample run and integrators preparing test packages.
//
//   delta-package create [-f] [-d DATA_OFFSET] [-t TRAILING] OUTPUT
//                        [KERNEL [PLATFORM [SBL [MODEM]]]]
//
// A segment not named is empty. DATA_OFFSET bytes of filler sit between the
// header and the kernel segment and TRAILING bytes of filler behind the modem
// segment; the splitter must ignore both. Header fields are big-endian.
// OUTPUT is never one of the inputs, and an existing one is replaced only
// with -f; it is written under a temporary name and renamed into place.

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
#include <string>

#include "delta_package.h"
#include "file_io.h"
#include "output_file.h"
#include "package_info.h"
#include "subcommands.h"

namespace {

constexpr unsigned char kFiller = 0xa5;

constexpr const char* kCreateUsage =
    "usage: delta-package create [-f] [-d DATA_OFFSET] [-t TRAILING] OUTPUT\n"
    "                            [KERNEL [PLATFORM [SBL [MODEM]]]]\n"
    "\n"
    "Builds the delta package OUTPUT from up to four segment files, in this order;\n"
    "a segment not named is empty. DATA_OFFSET bytes of filler go between the\n"
    "header and the kernel segment, TRAILING bytes behind the modem segment\n"
    "(decimal or 0x-prefixed, 0 by default). An existing OUTPUT is replaced only\n"
    "with -f (--force), and never when it is one of the segment files. OUTPUT is\n"
    "written under a temporary name beside it and renamed into place once on\n"
    "storage. Prints the sizes it wrote.\n";

constexpr option kCreateOptions[] = {
    {"force", no_argument, nullptr, 'f'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

void store_be32(uint8_t out[4], uint32_t value) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

// Parses a decimal or 0x-prefixed count that fits in 32 bits. Returns
// nullptr, or what is wrong with `text`.
const char* parse_u32(const char* text, uint32_t* out) {
  errno = 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text, &end, 0);
  if (end == text || *end != '\0' || text[0] == '-') return "is not a number";
  if (errno != 0 || value > UINT32_MAX) return "is larger than 4294967295";
  *out = static_cast<uint32_t>(value);
  return nullptr;
}

// One segment's input, opened before anything is written.
struct segment_input {
  const char* path;
  unique_fd fd;
  struct stat st;
};

// Opens the file at `path` as a segment's input if it fits one. Returns
// false after printing why not.
bool open_segment_input(const char* path, segment_input* in) {
  in->path = path;
  in->fd.reset(open_retry(path, O_RDONLY));
  if (!in->fd.ok() || fstat(in->fd.get(), &in->st) != 0) {
    print_problem(path, std::strerror(errno));
    return false;
  }
  if (!S_ISREG(in->st.st_mode) && !S_ISCHR(in->st.st_mode)) {
    print_problem(path, "not a regular file");
    return false;
  }
  if (static_cast<uint64_t>(in->st.st_size) > UINT32_MAX) {
    print_problem(path, "larger than 4 GiB - 1");
    return false;
  }
  return true;
}

// Whether `output` may be written: it is none of the inputs, under any name,
// and it does not exist unless `force`; then it must not be a directory.
// Prints why not.
bool may_write_output(const char* output, const segment_input* inputs, int count, bool force) {
  struct stat st;
  if (stat(output, &st) == 0) {
    for (int i = 0; i < count; ++i) {
      if (st.st_dev == inputs[i].st.st_dev && st.st_ino == inputs[i].st.st_ino) {
        std::fprintf(stderr, "%s: %s: same file as the input %s\n", kToolName, output,
                     inputs[i].path);
        return false;
      }
    }
  }
  if (lstat(output, &st) != 0) return true;
  if (!force) {
    print_problem(output, "already exists; -f replaces it");
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    print_problem(output, std::strerror(EISDIR));
    return false;
  }
  return true;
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

// Appends all of `in`, as measured when it was opened, to `out`. A problem
// with the input is reported here; a failed write returns false with errno
// set.
bool append_input(int out, const segment_input& in, unsigned char* buf, size_t buf_size,
                  bool* input_failed) {
  uint64_t size = static_cast<uint64_t>(in.st.st_size);
  while (size > 0) {
    size_t chunk = size < buf_size ? static_cast<size_t>(size) : buf_size;
    int64_t got = read_fully(in.fd.get(), buf, chunk);
    if (got != static_cast<int64_t>(chunk)) {
      print_problem(in.path, got < 0 ? std::strerror(errno) : "file changed while read");
      *input_failed = true;
      return false;
    }
    if (write_fully(out, buf, chunk) < 0) return false;
    size -= chunk;
  }
  return true;
}

// Writes the whole package to `out`. Returns false after printing why.
bool write_package(int out, const char* output, const delta_package_header& header,
                   uint32_t data_offset, uint32_t trailing, const segment_input* inputs,
                   int count) {
  constexpr size_t kBufSize = 1 << 20;
  std::unique_ptr<unsigned char, decltype(&std::free)> buf(
      static_cast<unsigned char*>(std::malloc(kBufSize)), &std::free);
  bool input_failed = false;
  bool ok = buf && write_fully(out, &header, sizeof(header)) >= 0 &&
            write_filler(out, data_offset, buf.get(), kBufSize);
  for (int i = 0; ok && i < count; ++i) {
    ok = append_input(out, inputs[i], buf.get(), kBufSize, &input_failed);
  }
  ok = ok && write_filler(out, trailing, buf.get(), kBufSize);
  if (!ok && !input_failed) {
    print_problem(output, std::strerror(errno));
  }
  return ok;
}

}  // namespace

int create_command(int argc, char** argv) {
  uint32_t data_offset = 0;
  uint32_t trailing = 0;
  bool force = false;
  opterr = 0;
  for (int opt; (opt = getopt_long(argc, argv, ":d:t:fh", kCreateOptions, nullptr)) != -1;) {
    if (opt == 'f') {
      force = true;
      continue;
    }
    uint32_t* target = opt == 'd' ? &data_offset : opt == 't' ? &trailing : nullptr;
    if (target == nullptr) return other_option(opt, argv, kCreateUsage);
    const char* problem = parse_u32(optarg, target);
    if (problem != nullptr) return usage_error(kCreateUsage, "-%c: '%s' %s", opt, optarg, problem);
  }
  int segment_count = argc - optind - 1;
  if (segment_count < 0 || segment_count > 4) {
    return usage_error(kCreateUsage, "create takes OUTPUT and up to four segment files");
  }
  const char* output = argv[optind];

  segment_input inputs[4];
  for (int i = 0; i < segment_count; ++i) {
    if (!open_segment_input(argv[optind + 1 + i], &inputs[i])) return 1;
  }
  if (!may_write_output(output, inputs, segment_count, force)) return 1;

  delta_package_header header{};
  std::memcpy(header.magic, "RBMT", sizeof(header.magic));
  store_be32(header.data_offset, data_offset);
  uint8_t(*size_fields[4])[4] = {&header.kernel_size, &header.platform_size, &header.sbl_size,
                                 &header.modem_size};
  uint32_t sizes[4] = {};
  for (int i = 0; i < segment_count; ++i) sizes[i] = static_cast<uint32_t>(inputs[i].st.st_size);
  for (int i = 0; i < 4; ++i) store_be32(*size_fields[i], sizes[i]);

  install_interrupt_cleanup();
  std::string temporary;
  unique_fd out(create_temporary_beside(output, &temporary));
  if (!out.ok()) {
    print_problem(output, std::strerror(errno));
    return 1;
  }
  if (!write_package(out.get(), output, header, data_offset, trailing, inputs, segment_count)) {
    discard_temporary(temporary);
    return 1;
  }
  if (commit_temporary(out.get(), temporary, output) != 0) {
    print_problem(output, std::strerror(errno));
    return 1;
  }

  std::printf("%s: data_offset %" PRIu32, output, data_offset);
  for (int i = 0; i < 4; ++i) std::printf(", %s %" PRIu32, delta_segment_table[i].name, sizes[i]);
  std::printf(", trailing %" PRIu32 "\n", trailing);
  return 0;
}
