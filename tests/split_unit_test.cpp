// In-process checks of the splitter where a subprocess cannot show the fault.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "delta_package.h"
#include "file_io.h"
#include "harness.h"

namespace {

using namespace harness;

class DpSplit : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_root();
    package_ = scratch_dir() + "/segment-source.bin";
    write_file(package_, data_);
    fd_.reset(open(package_.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd_.ok()) << package_;
  }

  // Runs dp_split and returns what it printed on standard output.
  std::string split(uint64_t position, uint32_t size, const std::string& path, int64_t* result) {
    ::testing::internal::CaptureStdout();
    *result = dp_split(fd_.get(), position, size, path.c_str());
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
  }

  std::string data_ = pattern(4096, 31);
  std::string package_;
  unique_fd fd_;
};

TEST_F(DpSplit, RefusesADeviceAsDeltaFile) {
  int64_t result = 0;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(split(10, 100, "/dev/full", &result), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to open /dev/full: Invalid argument\n");
  EXPECT_EQ(result, -1);
}

TEST_F(DpSplit, ReplacesALongerDeltaFileWhole) {
  write_file(kSblDelta, std::string(10000, 'x'));
  int64_t result = 0;
  EXPECT_EQ(split(100, 50, kSblDelta, &result), "");
  EXPECT_EQ(result, 50);
  EXPECT_EQ(read_file(kSblDelta), data_.substr(100, 50));
}

// Whatever sits under the temporary name was put there by someone else: it
// fails the segment and is left as it is.
TEST_F(DpSplit, LeavesAFileItDidNotCreateUnderTheTemporaryName) {
  const std::string temporary = kSblDelta + delta_temporary_suffix;
  write_file(temporary, "not ours");
  int64_t result = 0;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(split(100, 50, kSblDelta, &result), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to open " + kSblDelta + ": File exists\n");
  EXPECT_EQ(result, -1);
  EXPECT_EQ(read_file(temporary), "not ours");
  EXPECT_FALSE(exists(kSblDelta));
}

TEST_F(DpSplit, EmptySegmentTouchesNothing) {
  int64_t result = -1;
  // Even a position far past the end is not looked at.
  EXPECT_EQ(split(UINT64_C(1) << 40, 0, kSblDelta, &result), "");
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(exists(kSblDelta));
}

TEST_F(DpSplit, PositionNearTheTopOfTheRangeIsPastTheEnd) {
  int64_t result = 0;
  std::string out = split(UINT64_MAX - 10, 100, kSblDelta, &result);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(out, " dp_split: Handle:" + std::to_string(fd_.get()) +
                     " , Pos:18446744073709551605 , Size: 100 read failed with return value: 0\n");
  EXPECT_FALSE(exists(kSblDelta));
}

TEST_F(DpSplit, LeavesThePackageHandleOpenAndItsOffsetAlone) {
  ASSERT_EQ(lseek(fd_.get(), 7, SEEK_SET), 7);
  int64_t result = 0;
  split(0, 4096, kSblDelta, &result);
  EXPECT_EQ(result, 4096);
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
TEST_F(DpSplit, SyncRangeTakesSixtyFourBitPositions) {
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
