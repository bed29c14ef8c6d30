// libFuzzer target: any bytes as a delta package. Each input is written as a
// package file, split the way fota-stage does it (stale delta files removed
// first, the package and the staging directory held open) under the fuzz build's own staging root,
// and the outcome is checked against a model of the package layout that decodes the header here,
// apart from the product code:
//   - a package with a short header or a wrong magic yields no delta file;
//   - every segment the package holds whole lands in its delta file byte for
//     byte, an empty segment gets none;
//   - the first segment that runs past the end fails with the read diagnostic
//     before any delta file exists;
//   - the console lines, the result, and every descriptor closed again;
//   - the package itself is never changed.
// The host tool's reading of the same file (delta-package info) must agree
// with the model on the layout, on the first segment not held whole and on
// what is no delta package at all, and print at most one error line.
// Any break of these aborts, which libFuzzer records as a crash.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "delta_package.h"
#include "file_io.h"
#include "package_info.h"
#include "staging_dir.h"

namespace {

const std::string kRoot = FOTA_ROOT;
const std::string kPackage = kRoot + "/package.bin";
constexpr size_t kHeaderSize = 36;

struct segment_model {
  const char* name;
  const char* delta_file;
};

constexpr segment_model kSegments[] = {
    {"kernel", "delta.zImage"},
    {"platform", "delta.platform"},
    {"sbl", "delta.Sbl"},
    {"modem", "delta.modem"},
};

[[noreturn]] __attribute__((format(printf, 1, 2))) void broken(const char* fmt, ...) {
  std::fprintf(stderr, "fuzz_split: invariant broken: ");
  va_list args;
  va_start(args, fmt);
  std::vfprintf(stderr, fmt, args);
  va_end(args);
  std::fprintf(stderr, "\n");
  std::abort();
}

__attribute__((format(printf, 1, 2))) std::string format(const char* fmt, ...) {
  char buf[512];
  va_list args;
  va_start(args, fmt);
  int n = std::vsnprintf(buf, sizeof(buf), fmt, args);
  va_end(args);
  if (n < 0 || static_cast<size_t>(n) >= sizeof(buf)) std::abort();
  return std::string(buf, static_cast<size_t>(n));
}

uint32_t be32(std::string_view bytes, size_t at) {
  auto byte = [&](size_t i) { return uint32_t{static_cast<uint8_t>(bytes[at + i])}; };
  return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

// A file's bytes, or `present == false` when it does not exist.
struct file_state {
  bool present = false;
  std::string bytes;
};

file_state read_whole(const std::string& path) {
  file_state state;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) broken("cannot open %s: %s", path.c_str(), std::strerror(errno));
    return state;
  }
  state.present = true;
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof(buf))) != 0;) {
    if (n < 0) broken("cannot read %s: %s", path.c_str(), std::strerror(errno));
    state.bytes.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return state;
}

void write_whole(const std::string& path, std::string_view bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    broken("cannot write %s: %s", path.c_str(), std::strerror(errno));
  }
  close(fd);
}

// The descriptor number the next open(2) gets.
int lowest_free_fd() {
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  close(fd);
  return fd;
}

struct expectation {
  int64_t result = -1;
  std::string out;
  std::string err;
  file_state deltas[4];     // kernel, platform, sbl, modem
  bool is_package = false;  // header whole and magic right
  uint64_t offsets[4] = {};
  int short_segment = -1;  // first segment split failed on
};

expectation model(std::string_view package, int handle) {
  expectation want;
  want.err = "Open " + kPackage + "\n";
  if (package.size() < kHeaderSize) {
    want.err += "Not a delta package " + kPackage + ": file is shorter than the 36-byte header\n";
    return want;
  }
  if (package.substr(0, 4) != "RBMT") {
    std::string shown;
    for (unsigned char c : package.substr(0, 4)) {
      shown += c >= 0x20 && c < 0x7f && c != '"' && c != '\\' ? std::string(1, char(c))
                                                              : format("\\x%02x", c);
    }
    want.err += "Not a delta package " + kPackage + ": magic \"" + shown + "\", not \"RBMT\"\n";
    return want;
  }
  want.is_package = true;
  uint64_t position = kHeaderSize + uint64_t{be32(package, 12)};
  for (int i = 0; i < 4; ++i) {
    want.offsets[i] = i == 0 ? position : want.offsets[i - 1] + be32(package, 12 + 4 * i);
    want.err += format("%sdelta size: %" PRId32 "\n", kSegments[i].name,
                       static_cast<int32_t>(be32(package, 16 + 4 * i)));
  }
  for (int i = 0; i < 4; ++i) {
    uint32_t size = be32(package, 16 + 4 * i);
    if (size == 0) continue;
    if (position + size > package.size()) {
      uint64_t held = position < package.size() ? package.size() - position : 0;
      want.out += format(" dp_split: Handle:%d , Pos:%" PRIu64 " , Size: %" PRIu32
                         " read failed with return value: %" PRIu64 "\n",
                         handle, position, size, held);
      want.out += format(" dp_split(%s) failed with return value: -1\n", kSegments[i].name);
      want.short_segment = i;
      // The package's length is checked before a byte is written.
      for (file_state& delta : want.deltas) delta = {};
      return want;
    }
    want.deltas[i] = {true, std::string(package.substr(position, size))};
    position += size;
  }
  want.result = be32(package, 28);
  return want;
}

// Standard output and standard error of the product, caught in memory.
// glibc lets a program assign stdout and stderr; libFuzzer keeps its own
// handle on the real standard error, and sanitizer reports go to descriptor 2
// directly, so nothing of the harness is lost.
struct console {
  char* out_buf = nullptr;
  size_t out_len = 0;
  char* err_buf = nullptr;
  size_t err_len = 0;
  FILE* saved_out = stdout;
  FILE* saved_err = stderr;

  console() {
    std::fflush(stdout);
    stdout = open_memstream(&out_buf, &out_len);
    stderr = open_memstream(&err_buf, &err_len);
    if (stdout == nullptr || stderr == nullptr) std::abort();
  }
  // Restores the real streams and returns what was printed.
  void finish(std::string* out, std::string* err) {
    std::fclose(stdout);
    std::fclose(stderr);
    stdout = saved_out;
    stderr = saved_err;
    out->assign(out_buf, out_len);
    err->assign(err_buf, err_len);
    std::free(out_buf);
    std::free(err_buf);
  }
};

void check(std::string_view package, const expectation& want, int64_t result,
           const std::string& out, const std::string& err) {
  if (result != want.result) {
    broken("split returned %" PRId64 ", expected %" PRId64, result, want.result);
  }
  if (out != want.out) broken("standard output\n%s\nexpected\n%s", out.c_str(), want.out.c_str());
  if (err != want.err) broken("standard error\n%s\nexpected\n%s", err.c_str(), want.err.c_str());
  for (int i = 0; i < 4; ++i) {
    std::string path = kRoot + "/data/fota/" + kSegments[i].delta_file;
    file_state got = read_whole(path);
    if (got.present != want.deltas[i].present) {
      broken("%s is %s", path.c_str(), got.present ? "present" : "absent");
    }
    if (got.bytes != want.deltas[i].bytes) {
      broken("%s holds %zu bytes that are not its segment's %zu", path.c_str(), got.bytes.size(),
             want.deltas[i].bytes.size());
    }
  }
  if (read_whole(kPackage).bytes != package) broken("the package changed");
}

// Reads the package the way `delta-package info` does, making both
// listings and the error line, and checks the outcome against the model.
void check_info(std::string_view package, const expectation& want) {
  unique_fd fd;
  std::string out, err;
  package_info info;
  char problem_text[kProblemSize];
  int rc = read_package_info(kPackage.c_str(), &fd, &info, problem_text);
  bool is_package = info.known == package_known::layout;
  if (is_package) {
    out = package_text(info, kPackage.c_str()) +
          package_json_line(info, kPackage.c_str(), rc == 0 ? nullptr : problem_text);
  }
  if (rc < 0) err = problem_line(kPackage.c_str(), problem_text);

  bool problem = !want.is_package || want.short_segment >= 0;
  std::string prefix = "delta-package: " + kPackage + ": ";
  if (problem != !err.empty()) broken("info error lines:\n%s", err.c_str());
  if (problem && (!err.starts_with(prefix) || err.find('\n') != err.size() - 1)) {
    broken("info error is not one line naming the package:\n%s", err.c_str());
  }
  if (is_package != want.is_package || (rc == 0) == problem) {
    broken("info read returned %d", rc);
  }
  if (!want.is_package) {
    if (err.find("not a delta package") == std::string::npos) broken("info: %s", err.c_str());
    if (!out.empty()) broken("info printed a listing for no package:\n%s", out.c_str());
    return;
  }
  if (info.length != package.size()) broken("info length %" PRIu64, info.length);
  if (info.short_segment != want.short_segment) {
    broken("info finds segment %d short, split failed on %d", info.short_segment,
           want.short_segment);
  }
  if (info.layout.data_offset != be32(package, 12)) broken("info data_offset");
  for (int i = 0; i < 4; ++i) {
    if (info.layout.size[i] != be32(package, 16 + 4 * i) ||
        info.layout.offset[i] != want.offsets[i]) {
      broken("info places %s at %" PRIu64 ", size %" PRIu32, kSegments[i].name,
             info.layout.offset[i], info.layout.size[i]);
    }
  }
  if (!out.ends_with("}]}\n")) broken("info listing ends:\n%s", out.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::filesystem::remove_all(kRoot);
  std::filesystem::create_directories(kRoot + "/data/fota");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view package(reinterpret_cast<const char*>(data), size);
  write_whole(kPackage, package);
  // As fota-stage does it: the staging directory held open, stale delta
  // files removed, the package opened without waiting, then split.
  int first_free = lowest_free_fd();
  expectation want;
  {
    staging_dir staging;
    if (open_staging_dir(staging_dir_path, &staging) != 0) broken("no staging directory");
    remove_stale_deltas(staging);
    unique_fd fd(open_delta_package(kPackage.c_str()));
    if (!fd.ok()) broken("cannot open %s: %s", kPackage.c_str(), std::strerror(errno));
    want = model(package, lowest_free_fd());
    std::string out, err;
    console capture;
    int64_t result = split_delta_package(&fd, kPackage.c_str(), staging);
    capture.finish(&out, &err);
    check(package, want, result, out, err);
  }
  if (lowest_free_fd() != first_free) broken("a descriptor was left open");
  check_info(package, want);
  if (lowest_free_fd() != first_free) broken("info left a descriptor open");
  return 0;
}
