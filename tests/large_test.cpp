// Packages that reach past 2 GiB and 4 GiB, where a 32-bit offset, size or
// count would wrap or turn negative. The packages are sparse: only the header
// and the bytes around chosen probe points are written, so they cost almost
// no disk. The delta files are dense, so the 2 GiB segment writes 2 GiB.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "delta_package.h"
#include "file_io.h"
#include "harness.h"

namespace {

using namespace harness;
namespace fs = std::filesystem;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kTwoGiB = 2 * kGiB;
constexpr uint64_t kFourGiB = 4 * kGiB;
// Bytes written on each side of a probe point.
constexpr uint64_t kProbeReach = 4096;
// Segments up to this size are compared whole; larger ones around each probe.
constexpr uint64_t kWholeCompareLimit = 16 * kMiB;

struct piece {
  uint64_t offset;
  std::string bytes;
};

// A package of `length` bytes, zero except for its header and `pieces`.
struct sparse_package {
  std::array<uint64_t, 4> position;
  std::array<uint32_t, 4> size;
  uint64_t length;
  std::vector<piece> pieces;

  // The package's bytes [from, to), later pieces over earlier ones.
  std::string bytes(uint64_t from, uint64_t to) const {
    std::string out(to - from, '\0');
    for (const piece& p : pieces) {
      uint64_t begin = std::max(from, p.offset);
      uint64_t end = std::min(to, p.offset + p.bytes.size());
      if (begin < end)
        out.replace(begin - from, end - begin, p.bytes, begin - p.offset, end - begin);
    }
    return out;
  }
};

// Lays out a package and marks each segment at its first and last bytes, at
// 2 GiB and 4 GiB into the file, and every 256 MiB into the segment, each
// probe with bytes of its own. `length` 0 ends the package 100 bytes behind
// the modem segment.
sparse_package plan_package(uint32_t data_offset, const std::array<uint32_t, 4>& size,
                            uint64_t length) {
  sparse_package pkg{};
  pkg.size = size;
  uint64_t position = 36 + uint64_t{data_offset};
  for (int i = 0; i < 4; ++i) {
    pkg.position[i] = position;
    position += size[i];
  }
  pkg.length = length != 0 ? length : position + 100;

  unsigned seed = 100;
  for (int i = 0; i < 4; ++i) {
    uint64_t begin = pkg.position[i];
    uint64_t end = std::min(begin + size[i], pkg.length);
    if (begin >= end) continue;
    std::vector<uint64_t> probes = {begin, end, kTwoGiB, kFourGiB};
    for (uint64_t at = begin + 256 * kMiB; at < end; at += 256 * kMiB) probes.push_back(at);
    for (uint64_t at : probes) {
      if (at < begin || at > end) continue;
      uint64_t from = std::max(begin, at - std::min(at, kProbeReach));
      uint64_t to = std::min(end, at + kProbeReach);
      pkg.pieces.push_back({from, pattern(to - from, ++seed)});
    }
  }
  return pkg;
}

// Writes the package sparsely: a hole of `length` bytes, then the header and
// the pieces.
void write_sparse_package(const std::string& path, uint32_t data_offset,
                          const sparse_package& pkg) {
  package_spec spec;
  spec.override_sizes = true;
  spec.sizes = pkg.size;
  std::string header = package_bytes(spec);
  header.replace(12, 4, store_be32(data_offset));

  unique_fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd.ok()) << path << ": " << std::strerror(errno);
  ASSERT_EQ(ftruncate(fd.get(), static_cast<off_t>(pkg.length)), 0) << std::strerror(errno);
  auto write_at = [&](uint64_t offset, const std::string& bytes) {
    ASSERT_EQ(pwrite(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(bytes.size()))
        << "at " << offset << ": " << std::strerror(errno);
  };
  write_at(0, header);
  for (const piece& p : pkg.pieces) write_at(p.offset, p.bytes);
}

// Reads `count` bytes at `offset` of the file at `path`.
std::string read_at(const std::string& path, uint64_t offset, uint64_t count) {
  std::string out(count, '\0');
  unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(fd.ok()) << path << ": " << std::strerror(errno);
  int64_t got = pread_fully(fd.get(), out.data(), out.size(), offset);
  EXPECT_EQ(got, static_cast<int64_t>(count)) << path << " at " << offset;
  out.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return out;
}

// Compares without printing megabytes: names the first differing offset.
void expect_same_bytes(const std::string& actual, const std::string& expected, uint64_t offset) {
  auto [a, e] = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  if (a == actual.end() && e == expected.end()) return;
  ADD_FAILURE() << "bytes differ at delta file offset " << offset + (a - actual.begin())
                << " (lengths " << actual.size() << " and " << expected.size() << ")";
}

// Checks that the delta file of segment `i` holds exactly that segment.
void expect_delta(const sparse_package& pkg, int i) {
  const std::string& path = kDeltaPaths[i];
  SCOPED_TRACE(path);
  uint64_t begin = pkg.position[i];
  uint64_t size = pkg.size[i];
  if (size == 0) {
    EXPECT_FALSE(exists(path));
    return;
  }
  ASSERT_EQ(file_size(path), size);
  EXPECT_EQ(file_mode(path), 0644u);
  if (size <= kWholeCompareLimit) {
    expect_same_bytes(read_file(path), pkg.bytes(begin, begin + size), 0);
    return;
  }
  // Each probe with a margin of untouched bytes on both sides.
  for (const piece& p : pkg.pieces) {
    if (p.offset < begin || p.offset >= begin + size) continue;
    uint64_t from = std::max(begin, p.offset - std::min(p.offset, uint64_t{64}));
    uint64_t to = std::min(begin + size, p.offset + p.bytes.size() + 64);
    expect_same_bytes(read_at(path, from - begin, to - from), pkg.bytes(from, to), from - begin);
  }
}

uint64_t free_bytes(const std::string& dir) {
  struct statvfs st;
  if (statvfs(dir.c_str(), &st) != 0) return 0;
  return uint64_t{st.f_bavail} * st.f_frsize;
}

class LargePackage : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_root();
    package_ = scratch_dir() + "/large.pkg";
  }
  // The delta files run to gigabytes: leave none behind.
  void TearDown() override {
    remove_root();
    fs::remove(package_);
  }

  // Fails at once, before a byte is written, where the disk cannot hold
  // `bytes` more with room to spare.
  void require_free(uint64_t bytes) {
    ASSERT_GE(free_bytes(scratch_dir()), bytes + 512 * kMiB)
        << "not enough free disk for this test's delta files";
  }

  std::string package_;
};

struct far_case {
  const char* name;
  uint32_t data_offset;
  std::array<uint32_t, 4> size;
  uint64_t length;  // 0: the whole package, with 100 bytes behind the modem
  std::string out;  // standard output before the status record's lines
  int split;        // segments that the split gets through
};

void PrintTo(const far_case& c, std::ostream* os) { *os << c.name; }

const far_case kFarCases[] = {
    // The kernel crosses 2 GiB inside its first 1 MiB copy; the second copy
    // and every later segment start past it.
    {"PastTwoGiB",
     static_cast<uint32_t>(kTwoGiB - 36 - 3000),
     {1 << 20 | 5000, 1, 0, 70000},
     0,
     "",
     4},
    // The same across 4 GiB, where a 32-bit offset would wrap to the start
    // of the file.
    {"PastFourGiB",
     static_cast<uint32_t>(kFourGiB - 36 - 3000),
     {1 << 20 | 5000, 0, 7, 1 << 20 | 1},
     0,
     "",
     4},
    // The largest data_offset puts the kernel at 2^32 + 35, not at byte 35.
    {"LargestDataOffset", UINT32_MAX, {4096, 100, 1, 2}, 0, "", 4},
    // A kernel of 4 GiB - 1 that the package holds only 3 GiB of: the
    // diagnostic shows the size and the bytes held unsigned and whole.
    {"KernelCutShortPastFourGiB",
     UINT32_MAX,
     {UINT32_MAX, 5, 0, 0},
     kFourGiB + 35 + 3 * kGiB,
     " dp_split: Handle:4 , Pos:4294967331 , Size: 4294967295 read failed with return value: "
     "3221225472\n dp_split(kernel) failed with return value: -1\n",
     0},
};

class FarSegments : public LargePackage, public ::testing::WithParamInterface<far_case> {};

TEST_P(FarSegments, CopiedExactly) {
  const far_case& c = GetParam();
  sparse_package pkg = plan_package(c.data_offset, c.size, c.length);
  uint64_t dense = 0;
  for (int i = 0; i < c.split; ++i) dense += c.size[i];
  ASSERT_NO_FATAL_FAILURE(require_free(dense));
  ASSERT_NO_FATAL_FAILURE(write_sparse_package(package_, c.data_offset, pkg));

  run_result r = run_stage({package_});

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, split_err(package_, c.size));
  EXPECT_EQ(r.out, c.out + kStatusResetOut);
  for (int i = 0; i < 4; ++i) {
    if (i < c.split) {
      expect_delta(pkg, i);
    } else {
      EXPECT_FALSE(exists(kDeltaPaths[i])) << kDeltaPaths[i];
    }
  }
  EXPECT_EQ(read_file(kStatus), initial_status_record());
}

INSTANTIATE_TEST_SUITE_P(Packages, FarSegments, ::testing::ValuesIn(kFarCases),
                         [](const auto& info) { return std::string(info.param.name); });

// In process, so that the count is seen: a segment of 2 GiB and more is
// copied whole, its size line is negative, and split_delta_package returns
// its byte count, which an int would have turned negative, like a failure.
TEST_F(LargePackage, SegmentOfTwoGiBIsCopiedWholeAndCounted) {
  const std::array<uint32_t, 4> size = {3, 0, 0, static_cast<uint32_t>(kTwoGiB + 12345)};
  sparse_package pkg = plan_package(100, size, 0);
  ASSERT_NO_FATAL_FAILURE(require_free(kTwoGiB + 12345));
  ASSERT_NO_FATAL_FAILURE(write_sparse_package(package_, 100, pkg));

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int64_t result = split_in_process(package_);
  std::fflush(stdout);
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(result, int64_t{2147495993});
  EXPECT_EQ(err, "Open " + package_ +
                     "\nkerneldelta size: 3\nplatformdelta size: 0\nsbldelta size: 0\n"
                     "modemdelta size: -2147471303\n");
  EXPECT_EQ(out, "");
  for (int i = 0; i < 4; ++i) expect_delta(pkg, i);
}

// verify on a staging directory made by hand: a kernel delta file of nearly
// 4 GiB, sparse like its package, whose package position lies past 4 GiB,
// with one byte off near its end. The first difference is exact past 2 GiB.
TEST_F(LargePackage, VerifyFindsOneByteOffNearTheEndOfFourGiB) {
  const uint32_t kernel = UINT32_MAX - 1;
  sparse_package pkg = plan_package(UINT32_MAX, {kernel, 0, 0, 3}, 0);
  ASSERT_GT(pkg.position[0], kFourGiB);
  ASSERT_NO_FATAL_FAILURE(write_sparse_package(package_, UINT32_MAX, pkg));

  std::string dir = kRoot + "/pulled";
  fs::create_directories(dir);
  {
    unique_fd fd(open((dir + "/delta.zImage").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.ok()) << std::strerror(errno);
    ASSERT_EQ(ftruncate(fd.get(), kernel), 0) << std::strerror(errno);
    for (const piece& p : pkg.pieces) {
      if (p.offset >= pkg.position[0] + kernel) continue;
      std::string bytes = p.bytes;
      uint64_t at = p.offset - pkg.position[0];
      // The one byte off: 10 bytes before the end.
      if (at <= kernel - 10 && kernel - 10 < at + bytes.size()) bytes[kernel - 10 - at] ^= 0x20;
      ASSERT_EQ(pwrite(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(at)),
                static_cast<ssize_t>(bytes.size()));
    }
  }
  write_file(dir + "/delta.modem", pkg.bytes(pkg.position[3], pkg.position[3] + 3));
  write_file(dir + "/fota.status", initial_status_record());
  for (const char* name : {"fota_Sbl", "fota_zImage", "fota_modem"})
    write_file(dir + "/" + name, "");

  run_result r = run_package_tool({"verify", "--json", package_, dir});

  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  nlohmann::json got = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(got.is_object()) << r.out;
  EXPECT_EQ(got["as_staged"], false);
  const nlohmann::json& file = got["files"][0];
  EXPECT_EQ(file["name"], "delta.zImage");
  EXPECT_EQ(file["verdict"], "differs");
  EXPECT_TRUE(file["first_difference"].is_number_unsigned()) << file;
  EXPECT_EQ(file["first_difference"], uint64_t{kernel} - 10);
  for (size_t i = 1; i < got["files"].size(); ++i) {
    EXPECT_NE(got["files"][i]["verdict"], "differs") << got["files"][i];
  }
}

}  // namespace
