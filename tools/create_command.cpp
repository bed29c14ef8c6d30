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
// with -f; it is written as an unnamed file and linked into place
// (output_file.h).

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "progress_meter.h"
#include "subcommands.h"

namespace {

constexpr unsigned char kFiller = 0xa5;

constexpr const char* kCreateUsage =
    "usage: delta-package create [-f] [-d DATA_OFFSET] [-t TRAILING] OUTPUT\n"
    "                            [KERNEL [PLATFORM [SBL [MODEM]]]]\n"
    "\n"
    "Builds the delta package OUTPUT from up to four segment files, in this order;\n"
    "a segment not named is empty, and each file must be a regular file. DATA_OFFSET\n"
    "bytes of filler go between the header and the kernel segment, TRAILING bytes\n"
    "behind the modem segment (decimal, or hexadecimal after 0x; 0 by default). An\n"
    "existing OUTPUT is replaced only with -f (--force), and never when it is one of\n"
    "the segment files. OUTPUT is written as an unnamed file in its directory and\n"
    "linked into place once on storage, so a run that is stopped leaves nothing;\n"
    "with -f, a run killed between linking the file in as .delta-package-HASH.tmp\n"
    "and renaming it leaves that name, which the next -f run on OUTPUT removes.\n"
    "On a terminal, standard error shows the progress. Prints the sizes it wrote.\n";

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

// The value of the digit `c` in `base` (10 or 16), or -1.
int digit_value(char c, int base) {
  if (c >= '0' && c <= '9') return c - '0';
  if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses a count that fits in 32 bits: decimal digits, a leading zero
// included, or hexadecimal ones after 0x. Returns nullptr, or what is wrong
// with `text`.
const char* parse_u32(const char* text, uint32_t* out) {
  int base = 10;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text += 2;
  }
  if (*text == '\0') return "is not a number";
  uint64_t value = 0;
  bool too_large = false;
  for (const char* c = text; *c != '\0'; ++c) {
    int digit = digit_value(*c, base);
    if (digit < 0) return "is not a number";
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    if (value > UINT32_MAX) {
      too_large = true;
      value = UINT32_MAX + uint64_t{1};
    }
  }
  if (too_large) return "is larger than 4294967295";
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
  std::string problem;
  if (open_regular_input(path, &in->fd, &in->st, &problem) != 0) {
    print_problem(path, problem);
    return false;
  }
  if (static_cast<uint64_t>(in->st.st_size) > UINT32_MAX) {
    print_problem(path, "larger than 4 GiB - 1");
    return false;
  }
  return true;
}

// Whether this user can replace the existing `output`, whose own status is
// `st`, as -f does: its folder must let this user add and remove names, and
// a sticky folder (/tmp) lets only the file's owner, the folder's or root
// remove it. Prints what stands in the way, so that -f is offered only
// where it works.
bool replaceable_by_this_user(const char* output, const struct stat& st) {
  std::string folder = output_directory(output);
  struct stat folder_st;
  if (faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0 ||
      stat(folder.c_str(), &folder_st) != 0) {
    print_problem(folder, std::strerror(errno));
    return false;
  }
  uid_t user = geteuid();
  if ((folder_st.st_mode & S_ISVTX) != 0 && user != 0 && st.st_uid != user &&
      folder_st.st_uid != user) {
    std::string problem;
    append_format(&problem,
                  "already exists: a file owned by uid %u in a sticky folder, which -f cannot "
                  "replace",
                  static_cast<unsigned>(st.st_uid));
    print_problem(output, problem);
    return false;
  }
  return true;
}

// Whether `output` may be written: it is none of the inputs, under any name,
// and it does not exist unless `force`; then it must not be a directory.
// Prints why not. The link at the end checks the name again, for a file
// made meanwhile.
bool may_write_output(const char* output, const segment_input* inputs, int count, bool force) {
  // OUTPUT, and with -f the name a replacing run links the package in under
  // first (which it may find left by a killed run and remove), are none of
  // the inputs.
  std::string temporary = replace_temporary(output);
  for (const char* name : {output, force ? temporary.c_str() : nullptr}) {
    struct stat st;
    if (name == nullptr || stat(name, &st) != 0) continue;
    for (int i = 0; i < count; ++i) {
      if (st.st_dev == inputs[i].st.st_dev && st.st_ino == inputs[i].st.st_ino) {
        print_problem(name, "same file as the input " + shown_text(inputs[i].path));
        return false;
      }
    }
  }
  struct stat st;
  if (lstat(output, &st) != 0) return true;
  // -f replaces a file, or a symbolic link itself: never a directory, a
  // device or a FIFO (create -f /dev/null must not replace /dev/null), so
  // it is offered only for those two.
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    print_problem(output, not_regular_problem(st.st_mode));
    return false;
  }
  // Nor a link that stands for one of those (/dev/stdout, a link to
  // /dev/null): the output is meant for its target, and replacing the link
  // would break whatever uses it. A link to nothing stands for no file.
  struct stat target;
  if (S_ISLNK(st.st_mode) && stat(output, &target) == 0 && !S_ISREG(target.st_mode)) {
    print_problem(output, std::string("a symbolic link to ") + not_regular_problem(target.st_mode));
    return false;
  }
  if (!replaceable_by_this_user(output, st)) return false;
  if (!force) {
    print_problem(output, "already exists; -f replaces it");
    return false;
  }
  return true;
}

// Bytes of the package handed to the disk at a time, and how far the
// write-out may lag behind the copy before the copy waits for it. The copy
// goes on while the disk writes, so the final fsync finds little left to
// write, and the dirty data stays bounded; the lag keeps enough in flight for
// the disk to run at its full rate.
constexpr uint64_t kWritebackWindow = 8 << 20;
constexpr uint64_t kWritebackLag = 128 << 20;

// The package as it is written: where it stands, its write-out, its meter.
struct package_writer {
  int fd;
  uint64_t done = 0;        // bytes written
  uint64_t handed_out = 0;  // bytes whose write-out has been started
  uint64_t waited = 0;      // bytes whose write-out has been waited for
  bool overlap = true;
  progress_meter* meter;
};

// Starts the write-out of what was written since the last window and waits
// for what lags too far behind. Returns false with errno set when the
// write-out failed: the kernel reports that once per open file, here, so
// the fsync at the end would pass.
bool after_write(package_writer* w) {
  if (w->meter->on_terminal) report_progress(w->done, w->meter);
  if (!w->overlap || w->done - w->handed_out < kWritebackWindow) return true;
  int rc = sync_range(w->fd, w->handed_out, w->done - w->handed_out, SYNC_FILE_RANGE_WRITE);
  w->handed_out = w->done;
  if (rc == 0 && w->handed_out - w->waited > kWritebackLag) {
    uint64_t until = w->handed_out - kWritebackLag;
    rc = sync_range(
        w->fd, w->waited, until - w->waited,
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    w->waited = until;
  }
  if (rc < 0) {
    if (errno != ENOSYS && errno != EINVAL && errno != ESPIPE) return false;
    w->overlap = false;
  }
  return true;
}

// Writes `count` bytes of `buf` and moves the write-out on. Returns false
// with errno set.
bool write_bytes(package_writer* w, const void* buf, size_t count) {
  if (write_fully(w->fd, buf, count) < 0) return false;
  w->done += count;
  return after_write(w);
}

// Writes `count` filler bytes from `buf`, `buf_size` bytes of filler.
bool write_filler(package_writer* w, uint64_t count, const unsigned char* buf, size_t buf_size) {
  while (count > 0) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(count, buf_size));
    if (!write_bytes(w, buf, chunk)) return false;
    count -= chunk;
  }
  return true;
}

// Where a segment's copy failed.
enum class copy_fault { none, input, output };

// Appends all of `in`, as measured when it was opened, to the package
// through `buf`. errno 0 with copy_fault::input: the file shrank while
// read. Through a buffer, as cat copies: copy_file_range, the kernel's own
// copy, was no faster in bench/create-vs-cat.
copy_fault append_input(package_writer* w, const segment_input& in, unsigned char* buf,
                        size_t buf_size) {
  uint64_t size = static_cast<uint64_t>(in.st.st_size);
  while (size > 0) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(size, buf_size));
    int64_t got = read_fully(in.fd.get(), buf, chunk);
    if (got != static_cast<int64_t>(chunk)) {
      if (got >= 0) errno = 0;
      return copy_fault::input;
    }
    if (!write_bytes(w, buf, chunk)) return copy_fault::output;
    size -= chunk;
  }
  return copy_fault::none;
}

// Writes the whole package to `out` and ends the progress line. Returns
// false after printing why.
bool write_package(int out, const char* output, const delta_package_header& header,
                   uint32_t data_offset, uint32_t trailing, const segment_input* inputs, int count,
                   progress_meter* meter) {
  constexpr size_t kBufSize = 1 << 20;
  std::unique_ptr<unsigned char, decltype(&std::free)> buf(
      static_cast<unsigned char*>(std::malloc(kBufSize)), &std::free);
  if (!buf) {
    print_problem(output, std::strerror(errno));
    return false;
  }
  std::memset(buf.get(), kFiller, kBufSize);
  package_writer w{.fd = out, .meter = meter};
  bool ok = write_bytes(&w, &header, sizeof(header)) &&
            write_filler(&w, data_offset, buf.get(), kBufSize);
  const char* failed_input = nullptr;
  for (int i = 0; ok && i < count; ++i) {
    copy_fault fault = append_input(&w, inputs[i], buf.get(), kBufSize);
    if (fault == copy_fault::input) failed_input = inputs[i].path;
    ok = fault == copy_fault::none;
    if (ok) std::memset(buf.get(), kFiller, kBufSize);
  }
  ok = ok && write_filler(&w, trailing, buf.get(), kBufSize);
  // The progress line ends before a failure's line.
  int error = errno;
  meter->before = w.done;
  finish_progress(meter);
  if (failed_input != nullptr) {
    print_problem(failed_input, error != 0 ? std::strerror(error) : "file changed while read");
  } else if (!ok) {
    print_problem(output, std::strerror(error));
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
    if (problem != nullptr) {
      return usage_error("create", "-%c: '%s' %s", opt, shown_text(optarg).c_str(), problem);
    }
  }
  int segment_count = argc - optind - 1;
  if (segment_count < 0 || segment_count > 4) {
    return usage_error("create", "create takes OUTPUT and up to four segment files");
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
  output_file out;
  // The folder is what refuses the new file: missing, or not to be written
  // or read by this user.
  if (open_output(output, &out) != 0) {
    print_problem(output_directory(output), std::strerror(errno));
    return 1;
  }
  uint64_t total = sizeof(header) + uint64_t{data_offset} + trailing;
  for (uint32_t size : sizes) total += size;
  progress_meter meter;
  start_progress(&meter, total);
  if (!write_package(out.fd.get(), output, header, data_offset, trailing, inputs, segment_count,
                     &meter)) {
    discard_output(&out);
    return 1;
  }
  if (commit_output(&out, output, force) != 0) {
    print_problem(output,
                  errno == EEXIST ? "already exists; -f replaces it" : std::strerror(errno));
    return 1;
  }

  std::string line;
  append_format(&line, "%s: data_offset %" PRIu32, shown_text(output).c_str(), data_offset);
  for (int i = 0; i < 4; ++i) {
    append_format(&line, ", %s %" PRIu32, delta_segment_table[i].name, sizes[i]);
  }
  append_format(&line, ", trailing %" PRIu32 "\n", trailing);
  write_report(line);
  return 0;
}
