// Sizes in the header are the package's word, not the truth: whatever they
// claim, the splitter holds at most its fixed copy buffer, reads no more of the
// package than it copies, finishes at once, and writes nothing for a segment
// the package cannot hold. Shown twice: in process, where the seam counts heap
// use and package reads, and with the real tool under an address-space limit
// smaller than a segment it copies.

#include <gtest/gtest.h>

#include <cstdio>

#include "delta_package.h"
#include "harness.h"
#include "syscall_faults.h"

namespace {

using namespace harness;

constexpr size_t kCopyBuffer = 1 << 20;
constexpr uint32_t kMax = 0xffffffff;
// Far above what the tool needs to start, far below any segment-sized buffer.
constexpr uint64_t kAddressSpaceLimit = 32 << 20;
constexpr uint32_t kLargeKernel = (40 << 20) + 3;  // larger than the limit

struct claim_case {
  const char* name;
  std::array<uint32_t, 4> sizes;      // as the header claims them
  std::array<uint32_t, 4> held;       // bytes the package really holds, in order
  std::string out;                    // "{fd}" stands for the package descriptor
  std::array<bool, 4> delta_written;  // else no delta file
  int64_t result = -1;                // what the split returns
};

void PrintTo(const claim_case& c, std::ostream* os) { *os << c.name; }

std::string read_failure(uint64_t pos, const char* segment, uint64_t held) {
  return " dp_split: Handle:{fd} , Pos:" + std::to_string(pos) +
         " , Size: 4294967295 read failed with return value: " + std::to_string(held) +
         "\n dp_split(" + segment + ") failed with return value: -1\n";
}

std::vector<claim_case> claim_cases() {
  return {
      // Nothing is read beyond the header, nothing is allocated.
      {"FourSegmentsOf4GiBMinus1",
       {kMax, kMax, kMax, kMax},
       {5, 0, 0, 0},
       read_failure(36, "kernel", 5),
       {false, false, false, false}},
      // The platform's claim fails before the real kernel ahead of it is
      // copied: nothing is read or written.
      {"LargeKernelThenPlatformOf4GiBMinus1",
       {kLargeKernel, kMax, kMax, kMax},
       {kLargeKernel, 4, 0, 0},
       read_failure(36 + uint64_t{kLargeKernel}, "platform", 4),
       {false, false, false, false}},
      // A real kernel larger than the address-space limit goes through the
      // one buffer.
      {"LargeKernelAlone",
       {kLargeKernel, 0, 0, 0},
       {kLargeKernel, 0, 0, 0},
       "",
       {true, false, false, false},
       0},
  };
}

class ClaimedSizes : public ::testing::TestWithParam<claim_case> {
 protected:
  void SetUp() override { reset_root(); }
  void TearDown() override { faults::disarm(); }

  void write_package() {
    const claim_case& c = GetParam();
    package_spec spec;
    spec.override_sizes = true;
    spec.sizes = c.sizes;
    for (int i = 0; i < 4; ++i) spec.segments[i] = pattern(c.held[i], 51 + i);
    held_ = spec.segments;
    package_ = scratch_dir() + "/package.bin";
    write_file(package_, package_bytes(spec));
  }

  void expect_deltas() {
    const claim_case& c = GetParam();
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(kDeltaPaths[i]);
      if (c.delta_written[i]) {
        EXPECT_TRUE(read_file(kDeltaPaths[i]) == held_[i]);
      } else {
        EXPECT_FALSE(exists(kDeltaPaths[i]));
      }
    }
  }

  std::array<std::string, 4> held_;
  std::string package_;
};

TEST_P(ClaimedSizes, InProcessHoldOneCopyBufferAtMostAndReadOnlyWhatIsCopied) {
  const claim_case& c = GetParam();
  write_package();
  uint64_t copied = 0;
  for (int i = 0; i < 4; ++i) copied += c.delta_written[i] ? c.sizes[i] : 0;

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int fd = -1;  // the splitter's own descriptor of the package
  faults::arm({});
  int64_t result = split_in_process(package_, &fd);
  faults::disarm();
  std::fflush(stdout);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(result, c.result);
  EXPECT_EQ(out, substitute(c.out, "{fd}", std::to_string(fd)));
  EXPECT_EQ(err, "Open " + package_ + "\n" + size_lines(c.sizes));
  faults::heap_use heap = faults::heap();
  EXPECT_LE(heap.largest_request, kCopyBuffer);
  EXPECT_LE(heap.peak_live_bytes, kCopyBuffer);
  if (copied > 0) {
    EXPECT_GT(heap.largest_request, 0u) << "the seam must see the copy buffer";
  }
  EXPECT_EQ(faults::bytes_preaded(), copied) << "the package is read only as far as it is copied";
  expect_deltas();
}

TEST_P(ClaimedSizes, RealToolFinishesUnderATightAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space";
#endif
#endif
  if (!launcher().empty()) GTEST_SKIP() << "the emulator needs its own space";
  const claim_case& c = GetParam();
  write_package();

  // A buffer of a claimed size, or of a segment larger than the limit, fails
  // to be allocated here, and the run with it.
  run_result r =
      run("/usr/bin/prlimit", {"--as=" + std::to_string(kAddressSpaceLimit), kStageExe, package_});

  EXPECT_EQ(r.status, 0);
  // 0 to 2 are standard, 3 is the driver's.
  EXPECT_EQ(r.out, substitute(c.out, "{fd}", "4") + kStatusResetOut);
  EXPECT_EQ(r.err, split_err(package_, c.sizes));
  expect_deltas();
}

INSTANTIATE_TEST_SUITE_P(Bounded, ClaimedSizes, ::testing::ValuesIn(claim_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
