// What a copy leaves in the page cache. A phone stages while its owner uses
// it, so the package and the delta files must not stay cached and push out
// the apps' files: after the run the package holds at most one write-out
// window and one large folio, and the delta files nothing, as mincore(2)
// sees a mapping of each. On an encrypted /data (the ARM test machine's)
// their cached pages would be the plaintext.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "delta_package.h"
#include "file_io.h"
#include "harness.h"

namespace {

using namespace harness;
namespace fs = std::filesystem;

// A write-out window of the copy, and the largest folio a file is cached in.
constexpr uint64_t kMostCached = (8 << 20) + (2 << 20);

// The package lies where the phone's does, on the file system of /data, which
// the ARM test machine mounts from its disk; the scratch folder is not there.
const std::string kPackageDir = kRoot + "/data/local/tmp";

// Bytes of the file at `path` in the page cache, of its first `limit` bytes
// (all of it by default); -1 after failing the test.
int64_t cached_bytes(const std::string& path, uint64_t limit = UINT64_MAX) {
  unique_fd fd(open_retry(path.c_str(), O_RDONLY));
  struct stat st;
  if (!fd.ok() || fstat(fd.get(), &st) != 0) {
    ADD_FAILURE() << path << ": " << std::strerror(errno);
    return -1;
  }
  size_t length = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), limit));
  if (length == 0) return 0;
  void* map = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (map == MAP_FAILED) {
    ADD_FAILURE() << "mmap " << path << ": " << std::strerror(errno);
    return -1;
  }
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> resident((length + page - 1) / page);
  int rc = mincore(map, length, resident.data());
  int error = errno;
  munmap(map, length);
  if (rc != 0) {
    ADD_FAILURE() << "mincore " << path << ": " << std::strerror(error);
    return -1;
  }
  int64_t pages = 0;
  for (unsigned char r : resident) pages += r & 1;
  return pages * static_cast<int64_t>(page);
}

// Whether the file system holding `path` keeps every page in memory (tmpfs,
// ramfs), so that no page of a file can be dropped from its cache.
bool keeps_every_page(const std::string& path) {
  struct statfs st;
  if (statfs(path.c_str(), &st) != 0) {
    ADD_FAILURE() << path << ": " << std::strerror(errno);
    return false;
  }
  return st.f_type == static_cast<decltype(st.f_type)>(TMPFS_MAGIC) ||
         st.f_type == static_cast<decltype(st.f_type)>(RAMFS_MAGIC);
}

class PageCache : public ::testing::Test {
 protected:
  // A package of several write-out windows, every segment at an odd offset:
  // a kernel of three windows and a tail, a platform segment smaller than a
  // window, no sbl, and a modem of one window and a part. It is forced to
  // storage, so its pages are clean and droppable, and cached whole.
  void SetUp() override {
    reset_root();
    fs::create_directories(kPackageDir);
    if (keeps_every_page(kPackageDir) || keeps_every_page(kFota)) {
      GTEST_SKIP() << "/data is a file system that cannot drop clean pages";
    }
    spec_.data_offset = 4099;
    spec_.segments = {pattern((24 << 20) + 12345, 61), pattern((1 << 20) + 77, 62), "",
                      pattern((9 << 20) + 3, 64)};
    spec_.trailer = pattern(100, 65);
    package_ = kPackageDir + "/update.pkg";
    write_file(package_, package_bytes(spec_));
    unique_fd fd(open_retry(package_.c_str(), O_RDONLY));
    ASSERT_TRUE(fd.ok() && fsync_retry(fd.get()) == 0) << package_ << ": " << std::strerror(errno);
  }
  void TearDown() override { fs::remove_all(kPackageDir); }

  // Expects the package to hold little of the page cache and the delta files
  // in `dir` none of it, and then (which caches them again) their segments.
  void expect_little_cached(const std::string& dir) {
    EXPECT_LE(cached_bytes(package_), int64_t{kMostCached}) << package_;
    for (int i = 0; i < 4; ++i) {
      std::string path = dir + "/" + delta_segment_table[i].delta_file;
      if (!spec_.segments[i].empty()) {
        EXPECT_EQ(cached_bytes(path), 0) << path;
      }
    }
    for (int i = 0; i < 4; ++i) {
      std::string path = dir + "/" + delta_segment_table[i].delta_file;
      if (spec_.segments[i].empty()) {
        EXPECT_FALSE(exists(path)) << path;
      } else {
        EXPECT_TRUE(read_file(path) == spec_.segments[i]) << path << " is not its segment";
      }
    }
  }

  package_spec spec_;
  std::string package_;
};

TEST_F(PageCache, StagingLeavesNoPageOfTheDeltaFiles) {
  std::array<uint32_t, 4> sizes;
  for (int i = 0; i < 4; ++i) sizes[i] = static_cast<uint32_t>(spec_.segments[i].size());
  run_result r = run_stage({package_});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kStatusResetOut);
  EXPECT_EQ(r.err, split_err(package_, sizes));
  expect_little_cached(kFota);
}

// The host tool copies with the same code.
TEST_F(PageCache, ExtractLeavesNoPageOfTheDeltaFiles) {
  std::string dir = kPackageDir + "/extracted";
  fs::create_directory(dir);
  run_result r = run_package_tool({"extract", package_, dir});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  expect_little_cached(dir);
}

}  // namespace

namespace {

// The most of the package and of the delta file being built that the page
// cache holds while a segment is copied.
struct copy_peak {
  std::string package;
  std::string temporary;
  int64_t package_bytes = 0;  // of the part read so far
  int64_t temporary_bytes = 0;
};

void measure_peak(uint64_t bytes_done, void* context) {
  auto* peak = static_cast<copy_peak*>(context);
  // The kernel segment starts right behind the 36-byte header.
  peak->package_bytes = std::max(peak->package_bytes, cached_bytes(peak->package, 36 + bytes_done));
  peak->temporary_bytes = std::max(peak->temporary_bytes, cached_bytes(peak->temporary));
}

}  // namespace

// Not only what a copy leaves, but its peak: while a segment of several
// windows is copied, the part of the package read so far and the delta
// file being built each hold at any moment at most the window being
// written out and the one before it, a large folio and a copy buffer. A
// phone's apps keep their pages during the copy, not only after it.
TEST_F(PageCache, CopyHoldsAtMostTwoWindowsAtAnyMoment) {
  package_spec spec;
  spec.segments = {pattern(32 << 20, 66), "", "", ""};
  write_file(package_, package_bytes(spec));
  unique_fd package(open_retry(package_.c_str(), O_RDONLY));
  ASSERT_TRUE(package.ok() && fsync_retry(package.get()) == 0) << std::strerror(errno);
  copy_peak peak{package_, kKernelDelta + delta_temporary_suffix};
  copy_progress progress{measure_peak, &peak};
  copy_failure failure;
  delta_package_layout layout{};
  layout.offset[0] = 36;
  layout.size[0] = 32 << 20;
  unique_fd dir(open_retry(kFota.c_str(), O_RDONLY | O_DIRECTORY));

  int rc = make_delta_files(package.get(), layout, dir.get(), &progress, &failure);

  ASSERT_EQ(rc, 0);
  constexpr int64_t kMostDuringCopy = (2 * (8 << 20)) + (2 << 20) + (1 << 20);
  EXPECT_LE(peak.package_bytes, kMostDuringCopy) << "of the package";
  EXPECT_LE(peak.temporary_bytes, kMostDuringCopy) << "of the delta file";
  EXPECT_TRUE(read_file(kKernelDelta) == spec.segments[0]);
}
