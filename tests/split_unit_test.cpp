// In-process checks of the splitter where a subprocess cannot show the fault.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "delta_package.h"
#include "file_io.h"
#include "harness.h"

namespace {

using namespace harness;

class MakeDeltaFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_root();
    package_ = scratch_dir() + "/segment-source.bin";
    write_file(package_, data_);
    fd_.reset(open(package_.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd_.ok()) << package_;
    dir_.reset(open(kFota.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir_.ok()) << kFota;
  }

  // Builds the sbl segment's delta file from `size` bytes at `position` of
  // the package, every other segment empty. Returns what
  // make_delta_files() returned.
  int make_sbl(uint64_t position, uint32_t size, copy_failure* failure) {
    delta_package_layout layout{};
    layout.offset[2] = position;
    layout.size[2] = size;
    return make_delta_files(fd_.get(), layout, dir_.get(), nullptr, failure);
  }

  std::string data_ = pattern(4096, 31);
  std::string package_;
  unique_fd fd_;
  unique_fd dir_;
};

TEST_F(MakeDeltaFiles, RefusesADeviceUnderADeltaFilesName) {
  ASSERT_EQ(mknod(kSblDelta.c_str(), S_IFCHR | 0600, makedev(1, 7)), 0) << std::strerror(errno);
  copy_failure failure{};
  EXPECT_EQ(make_sbl(10, 100, &failure), -1);
  EXPECT_EQ(failure.segment, 2);
  EXPECT_EQ(failure.step, copy_step::open);
  EXPECT_EQ(failure.error, EINVAL);
  EXPECT_EQ(staging_entries(), std::vector<std::string>{"delta.Sbl"});
}

TEST_F(MakeDeltaFiles, ReplacesALongerDeltaFileWhole) {
  write_file(kSblDelta, std::string(10000, 'x'));
  copy_failure failure{};
  EXPECT_EQ(make_sbl(100, 50, &failure), 0);
  EXPECT_EQ(read_file(kSblDelta), data_.substr(100, 50));
}

// Whatever sits under the temporary name was put there by someone else: it
// fails the segment and is left as it is.
TEST_F(MakeDeltaFiles, LeavesAFileItDidNotCreateUnderTheTemporaryName) {
  const std::string temporary = kSblDelta + delta_temporary_suffix;
  write_file(temporary, "not ours");
  copy_failure failure{};
  EXPECT_EQ(make_sbl(100, 50, &failure), -1);
  EXPECT_EQ(failure.step, copy_step::create);
  EXPECT_EQ(failure.error, EEXIST);
  EXPECT_EQ(read_file(temporary), "not ours");
  EXPECT_FALSE(exists(kSblDelta));
}

TEST_F(MakeDeltaFiles, EmptySegmentTouchesNothing) {
  copy_failure failure{};
  // Even a position far past the end is not looked at.
  EXPECT_EQ(make_sbl(UINT64_C(1) << 40, 0, &failure), 0);
  EXPECT_EQ(staging_entries(), std::vector<std::string>{});
}

TEST_F(MakeDeltaFiles, PositionNearTheTopOfTheRangeIsPastTheEnd) {
  copy_failure failure{};
  EXPECT_EQ(make_sbl(UINT64_MAX - 10, 100, &failure), -1);
  EXPECT_EQ(failure.step, copy_step::package_short);
  EXPECT_EQ(failure.read_result, 0);
  EXPECT_EQ(staging_entries(), std::vector<std::string>{});
}

TEST_F(MakeDeltaFiles, LeavesThePackageHandleOpen) {
  copy_failure failure{};
  EXPECT_EQ(make_sbl(0, 4096, &failure), 0);
  EXPECT_EQ(read_file(kSblDelta), data_);
  // The descriptor still works for its owner.
  char byte = 0;
  EXPECT_EQ(pread(fd_.get(), &byte, 1, 5), 1);
  EXPECT_EQ(byte, data_[5]);
}

// Positions past 4 GiB reach the kernel whole. 32-bit ARM passes each 64-bit
// argument in a register pair: halves swapped or misaligned would turn the
// offset 2^63, which the kernel refuses, into a harmless one, or the valid
// offset past 4 GiB into flags that it refuses.
TEST_F(MakeDeltaFiles, SyncRangeTakesSixtyFourBitPositions) {
  std::string path = scratch_dir() + "/sparse-range.bin";
  unique_fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd.ok());
  constexpr uint64_t kAt = (uint64_t{5} << 30) + 0x10;
  ASSERT_EQ(pwrite(fd.get(), data_.data(), data_.size(), static_cast<off_t>(kAt)),
            static_cast<ssize_t>(data_.size()));
  constexpr unsigned kWriteAndWait =
      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;

  EXPECT_EQ(sync_range(fd.get(), kAt, uint64_t{1} << 32, kWriteAndWait), 0) << std::strerror(errno);
  EXPECT_EQ(sync_range(fd.get(), uint64_t{1} << 63, 4096, kWriteAndWait), -1);
  EXPECT_EQ(errno, EINVAL);
  unlink(path.c_str());
}

TEST(LoadBe32, ReadsBigEndian) {
  const uint8_t bytes[] = {0x12, 0x34, 0x56, 0x78, 0xff, 0xff, 0xff, 0xfe};
  EXPECT_EQ(load_be32(bytes), 0x12345678u);
  EXPECT_EQ(load_be32(bytes + 4), 0xfffffffeu);
}

}  // namespace
