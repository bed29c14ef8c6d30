// Storage and I/O failures that real files cannot cause on demand, injected
// through the syscall seam (syscall_faults.h) into the staging library run in
// process: a failing seek, write or fsync of the status record, a package read
// that fails in mid-copy, a write cut short before the disk fills up, a
// write-out error reported while the copy waits on the disk, and the
// interrupted and short calls and refused drops from the page cache that
// must not be taken for failures.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "delta_package.h"
#include "file_io.h"
#include "harness.h"
#include "syscall_faults.h"

namespace {

using namespace harness;
using faults::call;
using faults::cut_short;
using faults::fail;

enum class operation { reset_status, split_package };

constexpr int kAbsent = -1;

// One package for every split case. The kernel spans several rounds of the
// 1 MiB copy buffer; the sbl segment is empty.
constexpr std::array<size_t, 4> kSegmentSizes = {(3 << 20) + 5, 100, 0, 7};
constexpr uint64_t kPlatformPos = 36 + kSegmentSizes[0];
// A kernel of three 8 MiB write-out windows and a tail. The copy starts the
// write-out of each window and then waits for the one before it, so its
// write-out calls are: 1 start, 2 start, 3 wait, 4 start, 5 wait.
constexpr size_t kWindowedKernel = (24 << 20) + 5;

struct fault_case {
  const char* name;
  operation op;
  std::vector<faults::step> plan;
  int64_t result;
  std::string out;  // "{fd}" stands for the package's descriptor
  std::string err;  // "@" stands for the package path
  // How much of the initial status record, and of each segment (kernel,
  // platform, sbl, modem), its file holds afterwards; kAbsent: no such file.
  int64_t status_held;
  std::array<int64_t, 4> deltas_held;
  // The kernel segment's size: a larger one spans several write-out windows.
  size_t kernel_size = kSegmentSizes[0];
  // The write-out calls the split makes in all; -1: not checked.
  int sync_range_calls = -1;
};

void PrintTo(const fault_case& c, std::ostream* os) { *os << c.name; }

const std::string kSplitErr = "Open @\n" + size_lines({kSegmentSizes[0], kSegmentSizes[1],
                                                       kSegmentSizes[2], kSegmentSizes[3]});
const std::string kWindowedSplitErr = "Open @\n" + size_lines({kWindowedKernel, kSegmentSizes[1],
                                                               kSegmentSizes[2], kSegmentSizes[3]});
const std::string kOldStatus = "FOTA" + std::string(60, '\x7f');

std::vector<fault_case> fault_cases() {
  const std::string status_open = "Open " + kStatus + "\n";
  const std::array<int64_t, 4> no_deltas = {kAbsent, kAbsent, kAbsent, kAbsent};
  const std::array<int64_t, 4> all_deltas = {int64_t(kSegmentSizes[0]), 100, kAbsent, 7};
  return {
      // The status record is truncated on opening and the new one written
      // under a temporary name: a failed seek, write or fsync leaves the
      // record empty and no temporary file.
      {"StatusSeekFails",
       operation::reset_status,
       {fail(call::lseek, 1, EIO)},
       -1,
       " lseek failed with return value: -1\n",
       status_open,
       0,
       no_deltas},
      {"StatusWriteFails",
       operation::reset_status,
       {fail(call::write, 1, EIO)},
       -1,
       " write failed with return value: -1\n",
       status_open,
       0,
       no_deltas},
      {"StatusWriteCutShortThenDiskFull",
       operation::reset_status,
       {cut_short(call::write, 1, 10), fail(call::write, 2, ENOSPC)},
       -1,
       " write failed with return value: -1\n",
       status_open,
       0,
       no_deltas},
      {"StatusFsyncFails",
       operation::reset_status,
       {fail(call::fsync, 1, EIO)},
       -1,
       " Bytes Write: 36\n fsync failed with return value: -1\n",
       status_open,
       0,
       no_deltas},
      // The new record is forced out and in place, but its entry may not be
      // on storage: told apart from a record that was never forced out.
      {"StatusDirectorySyncFails",
       operation::reset_status,
       {faults::fail_on(call::fsync, "fota", 1, EIO)},
       -1,
       kStatusResetOut + " fsync failed with return value: -1\n",
       status_open,
       36,
       no_deltas},
      // Interrupted and short writes go on until the record is whole.
      {"StatusWriteInterruptedAndShort",
       operation::reset_status,
       {fail(call::write, 1, EINTR), cut_short(call::write, 2, 10)},
       0,
       kStatusResetOut,
       status_open,
       36,
       no_deltas},

      // The package fails while the kernel is copied: no delta file is left
      // of the rounds that were written, and no later segment is attempted.
      {"PackageReadFailsMidCopy",
       operation::split_package,
       {fail(call::pread, 2, EIO)},
       -1,
       " dp_split: Handle:{fd} , Pos:36 , Size: 3145733 read failed with return value: -1\n"
       " dp_split(kernel) failed with return value: -1\n",
       kSplitErr,
       kAbsent,
       no_deltas},
      {"PackageReadFailsAtFirstByte",
       operation::split_package,
       {fail(call::pread, 1, EIO)},
       -1,
       " dp_split: Handle:{fd} , Pos:36 , Size: 3145733 read failed with return value: -1\n"
       " dp_split(kernel) failed with return value: -1\n",
       kSplitErr,
       kAbsent,
       no_deltas},
      // Four reads move the kernel; the fifth is the platform's first.
      {"PackageReadFailsInLaterSegment",
       operation::split_package,
       {fail(call::pread, 5, EIO)},
       -1,
       " dp_split: Handle:{fd} , Pos:" + std::to_string(kPlatformPos) +
           " , Size: 100 read failed with return value: -1\n"
           " dp_split(platform) failed with return value: -1\n",
       kSplitErr,
       kAbsent,
       {int64_t(kSegmentSizes[0]), kAbsent, kAbsent, kAbsent}},
      {"PackageLengthSeekFails",
       operation::split_package,
       {fail(call::lseek, 1, EIO)},
       -1,
       " lseek failed with return value: -1\n dp_split(kernel) failed with return value: -1\n",
       kSplitErr,
       kAbsent,
       no_deltas},
      {"HeaderReadFails",
       operation::split_package,
       {fail(call::read, 1, EIO)},
       -1,
       "",
       "Open @\nFailed to read from @: Input/output error\n",
       kAbsent,
       no_deltas},
      // The disk fills up after a write that went out only in part: the
      // partial copy is removed, and its space with it.
      {"DeltaWriteCutShortThenDiskFull",
       operation::split_package,
       {cut_short(call::write, 2, 4096), fail(call::write, 3, ENOSPC)},
       -1,
       " write failed with return value: -1\n dp_split(kernel) failed with return value: -1\n",
       kSplitErr,
       kAbsent,
       no_deltas},
      // A delta file that cannot be forced to storage is not put in place.
      {"DeltaFsyncFails",
       operation::split_package,
       {fail(call::fsync, 1, EIO)},
       -1,
       " fsync failed with return value: -1\n dp_split(kernel) failed with return value: -1\n",
       kSplitErr,
       kAbsent,
       no_deltas},
      // The kernel is renamed into place, but the directory cannot be forced
      // out: it is taken away again rather than left in doubt.
      {"DirectoryFsyncFails",
       operation::split_package,
       {fail(call::fsync, 2, EIO)},
       -1,
       " fsync failed with return value: -1\n dp_split(kernel) failed with return value: -1\n",
       kSplitErr,
       kAbsent,
       no_deltas},
      {"LaterDeltaFsyncFails",
       operation::split_package,
       {fail(call::fsync, 3, EIO)},
       -1,
       " fsync failed with return value: -1\n dp_split(platform) failed with return value: -1\n",
       kSplitErr,
       kAbsent,
       {int64_t(kSegmentSizes[0]), kAbsent, kAbsent, kAbsent}},
      {"PackageReadsInterruptedAndShort",
       operation::split_package,
       {fail(call::pread, 2, EINTR), cut_short(call::pread, 3, 1000), cut_short(call::pread, 6, 1)},
       7,
       "",
       kSplitErr,
       kAbsent,
       all_deltas},
      // A write-out error that a wait reports is the delta file's: the fsync
      // that follows on the same descriptor no longer sees it.
      {"WriteoutWaitFails",
       operation::split_package,
       {fail(call::sync_range, 3, EIO)},
       -1,
       " fsync failed with return value: -1\n dp_split(kernel) failed with return value: -1\n",
       kWindowedSplitErr,
       kAbsent,
       no_deltas,
       kWindowedKernel},
      {"LaterWriteoutWaitFails",
       operation::split_package,
       {fail(call::sync_range, 5, EIO)},
       -1,
       " fsync failed with return value: -1\n dp_split(kernel) failed with return value: -1\n",
       kWindowedSplitErr,
       kAbsent,
       no_deltas,
       kWindowedKernel},
      {"WriteoutStartFails",
       operation::split_package,
       {fail(call::sync_range, 2, EIO)},
       -1,
       " fsync failed with return value: -1\n dp_split(kernel) failed with return value: -1\n",
       kWindowedSplitErr,
       kAbsent,
       no_deltas,
       kWindowedKernel},
      // Only the copy's first write-out call tells whether the kernel and the
      // file can overlap the write-out at all. The same errors from a wait,
      // or from a later start, come from the disk: the segment fails.
      // The first write-out call failing with the disk's error fails the
      // segment: only the errors of a kernel or file that cannot overlap
      // the write-out let the copy go on without it.
      {"FirstWriteoutFailsWithEio",
       operation::split_package,
       {fail(call::sync_range, 1, EIO)},
       -1,
       " fsync failed with return value: -1\n dp_split(kernel) failed with return value: -1\n",
       kWindowedSplitErr,
       kAbsent,
       no_deltas,
       kWindowedKernel,
       1},
      {"WriteoutWaitFailsWithEinval",
       operation::split_package,
       {fail(call::sync_range, 3, EINVAL)},
       -1,
       " fsync failed with return value: -1\n dp_split(kernel) failed with return value: -1\n",
       kWindowedSplitErr,
       kAbsent,
       no_deltas,
       kWindowedKernel},
      {"LaterWriteoutStartFailsWithEnosys",
       operation::split_package,
       {fail(call::sync_range, 2, ENOSYS)},
       -1,
       " fsync failed with return value: -1\n dp_split(kernel) failed with return value: -1\n",
       kWindowedSplitErr,
       kAbsent,
       no_deltas,
       kWindowedKernel},
      {"LaterWriteoutWaitFailsWithEspipe",
       operation::split_package,
       {fail(call::sync_range, 5, ESPIPE)},
       -1,
       " fsync failed with return value: -1\n dp_split(kernel) failed with return value: -1\n",
       kWindowedSplitErr,
       kAbsent,
       no_deltas,
       kWindowedKernel},
      // A kernel without the call only loses the overlap: one try, then a
      // plain copy and its fsync.
      {"WriteoutUnsupported",
       operation::split_package,
       {fail(call::sync_range, 1, ENOSYS)},
       int64_t(kSegmentSizes[3]),
       "",
       kWindowedSplitErr,
       kAbsent,
       {int64_t(kWindowedKernel), 100, kAbsent, 7},
       kWindowedKernel,
       1},
      // Nor does a file whose write-out cannot be started apart from fsync.
      {"WriteoutRefusedByFile",
       operation::split_package,
       {fail(call::sync_range, 1, EINVAL)},
       int64_t(kSegmentSizes[3]),
       "",
       kWindowedSplitErr,
       kAbsent,
       {int64_t(kWindowedKernel), 100, kAbsent, 7},
       kWindowedKernel,
       1},
      // Dropping the copied pages from the cache is advice: when the kernel
      // refuses it, on the package or on a delta file, the split goes on.
      {"CacheDropsRefused",
       operation::split_package,
       {fail(call::fadvise, 1, EINVAL), fail(call::fadvise, 2, ESPIPE),
        fail(call::fadvise, 3, EBADF), fail(call::fadvise, 4, EIO)},
       int64_t(kSegmentSizes[3]),
       "",
       kWindowedSplitErr,
       kAbsent,
       {int64_t(kWindowedKernel), 100, kAbsent, 7},
       kWindowedKernel},
      {"DeltaWritesInterruptedAndShort",
       operation::split_package,
       {fail(call::write, 1, EINTR), cut_short(call::write, 3, 1), fail(call::write, 7, EINTR)},
       7,
       "",
       kSplitErr,
       kAbsent,
       all_deltas},
  };
}

class InjectedFault : public ::testing::TestWithParam<fault_case> {
 protected:
  void SetUp() override {
    reset_root();
    package_spec spec;
    for (int i = 0; i < 4; ++i) spec.segments[i] = pattern(kSegmentSizes[i], 41 + i);
    spec.segments[0] = pattern(GetParam().kernel_size, 41);
    segments_ = spec.segments;
    package_ = package_bytes(spec);
    package_path_ = scratch_dir() + "/package.bin";
    write_file(package_path_, package_);
  }
  void TearDown() override { faults::disarm(); }

  std::array<std::string, 4> segments_;
  std::string package_;
  std::string package_path_;
};

TEST_P(InjectedFault, ReportsOnceAndLeavesTheFilesAsTheyWere) {
  const fault_case& c = GetParam();
  if (c.op == operation::reset_status) write_file(kStatus, kOldStatus);

  staging_dir staging;
  open_staging_dir(staging_dir_path, &staging);
  // The record's room is reserved before the copy, as a run does, and the
  // fault strikes the reset at its end.
  record_reservation reservation;
  if (c.op == operation::reset_status) {
    ASSERT_EQ(reserve_status_record(staging, &reservation), 0);
  }
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int fd = -1;  // the splitter's own descriptor of the package
  faults::arm(c.plan);
  int64_t result = c.op == operation::reset_status ? reset_update_status(staging, reservation)
                                                   : split_in_process(package_path_, &fd);
  faults::disarm();
  std::fflush(stdout);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_TRUE(faults::plan_reached())
      << "a scripted call was never made: the code gave up early, or the seam missed the call";
  EXPECT_EQ(result, c.result);
  if (c.sync_range_calls >= 0) {
    EXPECT_EQ(faults::calls(call::sync_range), c.sync_range_calls) << "write-out calls";
  }
  EXPECT_EQ(out, substitute(c.out, "{fd}", std::to_string(fd)));
  EXPECT_EQ(err, substitute(c.err, "@", package_path_));
  if (c.status_held == kAbsent) {
    EXPECT_FALSE(exists(kStatus));
  } else {
    EXPECT_EQ(read_file(kStatus), initial_status_record().substr(0, c.status_held));
  }
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(kDeltaPaths[i]);
    if (c.deltas_held[i] == kAbsent) {
      EXPECT_FALSE(exists(kDeltaPaths[i]));
    } else {
      std::string bytes = read_file(kDeltaPaths[i]);
      EXPECT_EQ(bytes.size(), uint64_t(c.deltas_held[i]));
      EXPECT_TRUE(bytes == segments_[i].substr(0, c.deltas_held[i]))
          << "the delta file is not the start of its segment";
    }
  }
  for (const auto& [name, bytes] : snapshot_root()) {
    EXPECT_FALSE(name.ends_with(delta_temporary_suffix)) << name << " was left behind";
  }
  EXPECT_TRUE(read_file(package_path_) == package_) << "the package must never be written";
}

INSTANTIATE_TEST_SUITE_P(Faults, InjectedFault, ::testing::ValuesIn(fault_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// The host tool's extract builds delta files with the same code and reports
// the step that failed in its own words: a write-out error is the delta
// file's sync failing, with the error the disk gave.
TEST(MakeDeltaFiles, ReportsAWriteoutErrorAsTheSyncFailing) {
  reset_root();
  package_spec spec;
  spec.segments[0] = pattern(kWindowedKernel, 51);
  std::string path = write_package(package_bytes(spec));
  unique_fd package(open_retry(path.c_str(), O_RDONLY));
  ASSERT_TRUE(package.ok()) << path << ": " << std::strerror(errno);

  copy_failure failure{};
  delta_package_layout layout{};
  layout.offset[0] = 36;
  layout.size[0] = kWindowedKernel;
  unique_fd dir(open_retry(kFota.c_str(), O_RDONLY | O_DIRECTORY));
  faults::arm({fail(call::sync_range, 3, EIO)});
  int rc = make_delta_files(package.get(), layout, dir.get(), nullptr, &failure);
  faults::disarm();

  EXPECT_TRUE(faults::plan_reached());
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(failure.step, copy_step::sync);
  EXPECT_EQ(failure.error, EIO);
  EXPECT_EQ(staging_entries(), std::vector<std::string>{});
}

namespace {

// The names the four delta files are built under.
const std::array<std::string, 4> kTemporaryNames = {
    std::string(delta_segment_table[0].delta_file) + delta_temporary_suffix,
    std::string(delta_segment_table[1].delta_file) + delta_temporary_suffix,
    std::string(delta_segment_table[2].delta_file) + delta_temporary_suffix,
    std::string(delta_segment_table[3].delta_file) + delta_temporary_suffix};

// Splits the package at `path` with every write to a delta file watched.
// Returns what the split printed on standard output, with "{fd}" for the
// package's descriptor, and sets `*wrote` to whether a write was made.
std::string split_watching_writes(const std::string& path, bool* wrote) {
  std::vector<faults::step> plan;
  for (const std::string& name : kTemporaryNames) {
    plan.push_back(faults::fail_on(call::write, name.c_str(), 1, EIO));
  }
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int fd = -1;
  faults::arm(plan);
  int64_t result = split_in_process(path, &fd);
  faults::disarm();
  *wrote = faults::any_step_reached();
  std::fflush(stdout);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, -1);
  return substitute(::testing::internal::GetCapturedStdout(), "Handle:" + std::to_string(fd) + " ",
                    "Handle:{fd} ");
}

}  // namespace

// A package that cannot be staged whole fails before a byte of any delta
// file is written, with the lines of the segment that fails: one cut short
// in its last segment, and one too large for the space the disk has.
TEST(FailBeforeWriting, PackageCutShortWritesNoDeltaFile) {
  reset_root();
  namespace fs = std::filesystem;
  test_package p = make_package("cut.pkg", {300000, 200000, 100000, 400000}, 140);
  uint64_t modem_at = 36 + 300000 + 200000 + 100000;
  fs::resize_file(p.path, modem_at + 1000);
  bool wrote = true;
  std::string out = split_watching_writes(p.path, &wrote);
  EXPECT_FALSE(wrote) << "a delta file was written";
  EXPECT_EQ(out, " dp_split: Handle:{fd} , Pos:" + std::to_string(modem_at) +
                     " , Size: 400000 read failed with return value: 1000\n"
                     " dp_split(modem) failed with return value: -1\n");
  EXPECT_EQ(staging_entries(), std::vector<std::string>{});
}

TEST(FailBeforeWriting, PackageTooLargeForTheDiskWritesNoDeltaFile) {
  reset_root();
  test_package p = make_package("big.pkg", {1 << 20, 3 << 20, 10, 0}, 141);
  scoped_mount disk("fota-test", kFota, "tmpfs", 0, "size=2m,mode=0755");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system: " << disk.error();
  bool wrote = true;
  std::string out = split_watching_writes(p.path, &wrote);
  EXPECT_FALSE(wrote) << "a delta file was written";
  EXPECT_EQ(
      out,
      " write failed with return value: -1\n dp_split(platform) failed with return value: -1\n");
  EXPECT_EQ(staging_entries(), std::vector<std::string>{});
}

// A removal is on storage before fota-status reports it: the sync of each
// directory that a removal changed is made, and its failure is the result.
TEST(RemoveWorkFiles, SyncsEachDirectoryItChanged) {
  struct sync_case {
    work_file_kind kind;
    const char* dir;
  };
  for (const sync_case& c : {sync_case{WORK_KERNEL, "fota"}, sync_case{WORK_DM_CONFIG, "velqara"},
                             sync_case{WORK_MODEM, "velqara"}}) {
    SCOPED_TRACE(c.dir);
    reset_root();
    for (const std::string& path : kDeltaPaths) write_file(path, "delta");
    write_file(kDmConfig, "config");
    ::testing::internal::CaptureStdout();
    faults::arm({faults::fail_on(call::fsync, c.dir, 1, EIO)});
    int result = remove_work_files(c.kind);
    faults::disarm();
    std::fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), " fsync failed with return value: -1\n");
    EXPECT_TRUE(faults::plan_reached()) << "the directory was not synced";
    EXPECT_EQ(result, -1);
  }
}
