// End-to-end runs of the real fota-stage binary against the test root.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>

#include "file_io.h"
#include "harness.h"

namespace {

using namespace harness;
namespace fs = std::filesystem;

// The read diagnostic for a segment the package cannot supply. The splitter's
// package handle is descriptor 4: 0 to 2 are standard, 3 is the driver's.
std::string read_failure(uint64_t pos, uint64_t size, int64_t got) {
  return " dp_split: Handle:4 , Pos:" + std::to_string(pos) + " , Size: " + std::to_string(size) +
         " read failed with return value: " + std::to_string(got) + "\n";
}

void expect_placeholders_empty() {
  for (const std::string& path : kPlaceholderPaths) {
    EXPECT_EQ(file_size(path), 0u) << path;
    EXPECT_EQ(file_mode(path), 0644u) << path;
  }
}

void expect_status_reset() {
  EXPECT_EQ(read_file(kStatus), initial_status_record());
  EXPECT_EQ(file_mode(kStatus), 0644u);
}

struct split_case {
  const char* name;
  std::string package;
  std::string err;                                   // "@" stands for the package path
  std::string out;                                   // before the status record's lines
  std::array<std::optional<std::string>, 4> deltas;  // kernel, platform, sbl, modem
};

void PrintTo(const split_case& c, std::ostream* os) { *os << c.name; }

std::vector<split_case> split_cases() {
  std::vector<split_case> cases;
  {
    // The splitter must ignore the gap and the bytes behind the modem.
    package_spec spec = assorted_package();
    cases.push_back({"AllFourSegments",
                     package_bytes(spec),
                     "",
                     "",
                     {spec.segments[0], spec.segments[1], spec.segments[2], spec.segments[3]}});
  }
  {
    // Empty segments get no delta file, and the next starts at the same byte.
    package_spec spec;
    spec.segments = {"", pattern(10, 6), "", pattern(5, 7)};
    cases.push_back({"EmptySegmentsAreSkipped",
                     package_bytes(spec),
                     "",
                     "",
                     {std::nullopt, spec.segments[1], std::nullopt, spec.segments[3]}});
  }
  {
    package_spec spec;
    cases.push_back({"AllSegmentsEmpty", package_bytes(spec), "", "", {}});
  }
  {
    // A wrong magic stops everything. The error text is the last one the
    // process saw: here every stale delta file was removed, so none.
    package_spec spec;
    spec.magic = "RBMX";
    spec.segments = {pattern(10, 8), "", "", ""};
    cases.push_back(
        {"WrongMagic",
         package_bytes(spec),
         "Open @\nNot a delta package @: magic \"RBMX\", not \"RBMT\"\nOpen " + kStatus + "\n",
         "",
         {}});
  }
  const std::string short_err =
      "Open @\nNot a delta package @: file is shorter than the "
      "36-byte header\nOpen " +
      kStatus + "\n";
  {
    package_spec spec;
    spec.segments = {pattern(10, 9), "", "", ""};
    cases.push_back({"HeaderCutShort", package_bytes(spec).substr(0, 35), short_err, "", {}});
    cases.push_back({"EmptyFile", "", short_err, "", {}});
    cases.push_back({"MagicOnly", "RBMT", short_err, "", {}});
  }
  {
    // The kernel runs past the end: no zero-filled delta file, the count
    // that the package does hold, and nothing after it is attempted.
    package_spec spec;
    spec.override_sizes = true;
    spec.sizes = {100, 5, 0, 0};
    spec.segments = {pattern(60, 10), "", "", ""};
    cases.push_back({"KernelTruncated",
                     package_bytes(spec),
                     "",
                     read_failure(36, 100, 60) + " dp_split(kernel) failed with return value: -1\n",
                     {}});
  }
  {
    // Platform starts exactly at the end of the file; the kernel delta file
    // written before it is taken back.
    package_spec spec;
    spec.override_sizes = true;
    spec.data_offset = 3;
    spec.sizes = {20, 50, 1, 1};
    spec.segments = {pattern(20, 11), "", "", ""};
    cases.push_back({"PlatformPastEnd",
                     package_bytes(spec),
                     "",
                     read_failure(59, 50, 0) + " dp_split(platform) failed with return value: -1\n",
                     {}});
  }
  {
    // The modem segment is one byte short.
    package_spec spec;
    spec.override_sizes = true;
    spec.sizes = {2, 3, 4, 5};
    spec.segments = {"ab", "cde", "fghi", "jklm"};
    cases.push_back({"ModemOneByteShort",
                     package_bytes(spec),
                     "",
                     read_failure(45, 5, 4) + " dp_split(modem) failed with return value: -1\n",
                     {}});
  }
  {
    // 36 + data_offset no longer wraps to byte 0: the kernel lies past the end.
    package_spec spec;
    spec.override_sizes = true;
    spec.sizes = {4, 0, 0, 0};
    std::string bytes = package_bytes(spec);
    bytes.replace(12, 4, store_be32(0xffffffdcu));
    bytes += "RBMT";
    cases.push_back(
        {"DataOffsetDoesNotWrap",
         bytes,
         "",
         read_failure(4294967296u, 4, 0) + " dp_split(kernel) failed with return value: -1\n",
         {}});
  }
  return cases;
}

class StageRun : public ::testing::Test {
 protected:
  void SetUp() override { reset_root(); }
};

class SplitTable : public StageRun, public ::testing::WithParamInterface<split_case> {};

TEST_P(SplitTable, FilesAndConsoleLines) {
  const split_case& c = GetParam();
  std::string package = write_package(c.package);
  // Delta files of an earlier run are removed first, whatever happens next.
  for (const std::string& path : kDeltaPaths) write_file(path, "stale");

  run_result r = run_stage({package});

  EXPECT_EQ(r.status, 0);
  std::string err = c.err;
  if (err.empty()) {
    // The header was sound: the size lines come from it.
    std::array<uint32_t, 4> sizes;
    for (int i = 0; i < 4; ++i) {
      sizes[i] = static_cast<uint32_t>(
          (uint8_t(c.package[16 + 4 * i]) << 24) | (uint8_t(c.package[17 + 4 * i]) << 16) |
          (uint8_t(c.package[18 + 4 * i]) << 8) | uint8_t(c.package[19 + 4 * i]));
    }
    err = split_err(package, sizes);
  }
  EXPECT_EQ(r.err, substitute(err, "@", package));
  EXPECT_EQ(r.out, c.out + kStatusResetOut);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(kDeltaPaths[i]);
    if (c.deltas[i]) {
      EXPECT_EQ(read_file(kDeltaPaths[i]), *c.deltas[i]);
      EXPECT_EQ(file_mode(kDeltaPaths[i]), 0644u);
    } else {
      EXPECT_FALSE(exists(kDeltaPaths[i]));
    }
  }
  expect_status_reset();
  expect_placeholders_empty();
  EXPECT_EQ(read_file(package), c.package) << "the package must never be written";
}

INSTANTIATE_TEST_SUITE_P(Packages, SplitTable, ::testing::ValuesIn(split_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StageRun, WrongArgumentCountPrintsUsageAndTouchesNothing) {
  write_file(kKernelDelta, "stale");
  auto before = snapshot_root();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"a", "b"}}) {
    run_result r = run_stage(args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, std::string("Usage:\n") + kStageExe + " {delta package file}\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(snapshot_root(), before);
  }
}

TEST_F(StageRun, MissingPackageKeepsEarlierDeltas) {
  write_file(kKernelDelta, "stale");
  auto before = snapshot_root();
  std::string package = scratch_dir() + "/does-not-exist";
  run_result r = run_stage({package});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Failed to open " + package + ": No such file or directory\n");
  EXPECT_EQ(snapshot_root(), before);
}

// A file that is no delta package is named with the magic that it holds,
// over an empty staging directory as over a staged one.
TEST_F(StageRun, WrongMagicNamesTheMagicFound) {
  package_spec spec;
  spec.magic = "XX\x01X";
  spec.segments = {pattern(8, 11), "", "", ""};
  std::string package = write_package(package_bytes(spec));
  for (bool staged : {false, true}) {
    SCOPED_TRACE(staged ? "over a staged directory" : "over an empty directory");
    if (staged) {
      package_spec good;
      good.segments = {pattern(8, 10), "", "", ""};
      std::string earlier = scratch_dir() + "/earlier.pkg";
      write_file(earlier, package_bytes(good));
      ASSERT_EQ(run_stage({earlier}).status, 0);
      ASSERT_TRUE(exists(kKernelDelta));
    }
    run_result r = run_stage({package});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kStatusResetOut);
    EXPECT_EQ(r.err, "Open " + package + "\nNot a delta package " + package +
                         ": magic \"XX\\x01X\", not \"RBMT\"\nOpen " + kStatus + "\n");
    EXPECT_FALSE(exists(kKernelDelta));
    expect_status_reset();
  }
}

// A package that cannot be read as a file fails the header read at once: a
// directory, and a FIFO that no writer ever opens, which must not hold the
// run up.
TEST_F(StageRun, PackageThatIsNoFileFailsTheHeaderRead) {
  struct no_file_case {
    const char* name;
    const char* reason;
  };
  for (const no_file_case& c :
       {no_file_case{"directory", "Is a directory"}, no_file_case{"fifo", "Illegal seek"}}) {
    SCOPED_TRACE(c.name);
    write_file(kKernelDelta, "stale");
    std::string package = scratch_dir() + "/" + c.name;
    fs::remove_all(package);
    if (std::string(c.name) == "directory") {
      fs::create_directory(package);
    } else {
      ASSERT_EQ(mkfifo(package.c_str(), 0600), 0) << std::strerror(errno);
    }
    background_run stage = start_stage(package, c.name);
    bool ended = wait_while_running(
        stage, [] { return false; }, std::chrono::seconds(10));
    ended = ended || has_ended(stage);
    if (!ended) kill(stage.pid, SIGKILL);
    run_result r = finish(stage);
    fs::remove_all(package);

    ASSERT_TRUE(ended) << "the run waited on the package";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kStatusResetOut);
    EXPECT_EQ(r.err, "Open " + package + "\nFailed to read from " + package + ": " + c.reason +
                         "\nOpen " + kStatus + "\n");
    EXPECT_FALSE(exists(kKernelDelta));
    expect_status_reset();
    expect_placeholders_empty();
  }
}

// A terminal that nobody types into fails the header read at once too,
// before the earlier set is touched beyond what every run does.
TEST_F(StageRun, PackageThatIsATerminalFailsTheHeaderRead) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname(master) == nullptr) {
    GTEST_SKIP() << "no pseudo-terminal here: " << std::strerror(errno);
  }
  const std::string package = ptsname(master);
  write_file(kKernelDelta, "stale");

  background_run stage = start_stage(package, "terminal");
  bool ended = wait_while_running(
      stage, [] { return false; }, std::chrono::seconds(10));
  ended = ended || has_ended(stage);
  if (!ended) kill(stage.pid, SIGKILL);
  run_result r = finish(stage);
  close(master);

  ASSERT_TRUE(ended) << "the run waited on the package";
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kStatusResetOut);
  EXPECT_EQ(r.err, "Open " + package + "\nFailed to read from " + package +
                       ": Resource temporarily unavailable\nOpen " + kStatus + "\n");
  EXPECT_FALSE(exists(kKernelDelta));
  expect_status_reset();
  expect_placeholders_empty();
}

TEST_F(StageRun, StagingDirectoryMissingIsNotCreated) {
  package_spec spec;
  spec.segments = {"", pattern(9, 12), "", ""};
  std::string package = write_package(package_bytes(spec));
  fs::remove_all(kFota);

  run_result r = run_stage({package});

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, " dp_split(platform) failed with return value: -1\n");
  EXPECT_EQ(r.err, "Open " + package + "\n" + size_lines({0, 9, 0, 0}) + "Failed to open " +
                       kPlatformDelta + ": No such file or directory\nfailed to open " + kStatus +
                       ": No such file or directory\n");
  EXPECT_FALSE(exists(kFota));
}

TEST_F(StageRun, DirectoryWhereDeltaFileBelongs) {
  package_spec spec;
  spec.segments = {pattern(3, 13), pattern(4, 14), pattern(5, 15), ""};
  std::string package = write_package(package_bytes(spec));
  fs::create_directory(kPlatformDelta);

  run_result r = run_stage({package});

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, " dp_split(platform) failed with return value: -1\n" + kStatusResetOut);
  EXPECT_EQ(r.err, "Open " + package + "\n" + size_lines({3, 4, 5, 0}) + "Failed to open " +
                       kPlatformDelta + ": Is a directory\nOpen " + kStatus + "\n");
  EXPECT_FALSE(exists(kKernelDelta)) << "the run left part of a set";
  EXPECT_TRUE(fs::is_directory(kPlatformDelta));
  EXPECT_FALSE(exists(kPlatformDelta + ".tmp"));
  EXPECT_FALSE(exists(kSblDelta));
  expect_status_reset();
  expect_placeholders_empty();
}

// A disk that fills up in mid-copy: the partial delta file is removed with
// its space, and so is the kernel's, so the status record that follows
// stands beside no delta file.
TEST_F(StageRun, FullDiskLeavesNoPartialDeltaFile) {
  package_spec spec;
  spec.segments = {pattern(1 << 20, 22), pattern(3 << 20, 23), pattern(10, 24), ""};
  std::string package = write_package(package_bytes(spec));
  scoped_mount disk("fota-test", kFota, "tmpfs", 0, "size=2m,mode=0755");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system: " << disk.error();

  run_result r = run_stage({package});

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            " write failed with return value: -1\n dp_split(platform) failed with return "
            "value: -1\n" +
                kStatusResetOut);
  EXPECT_EQ(r.err, split_err(package, {1 << 20, 3 << 20, 10, 0}));
  EXPECT_EQ(staging_entries(),
            (std::vector<std::string>{"fota.status", "fota_Sbl", "fota_modem", "fota_zImage"}));
  expect_status_reset();
}

// The record's room is reserved before the delta files reserve theirs: a
// package that would leave none for it is refused before a byte is copied,
// and the record is written beside no delta file. The disk holds 256 pages,
// of which the new record's reservation takes one; a kernel of 255 pages
// leaves it exactly that.
TEST_F(StageRun, PackageThatLeavesNoRoomForTheRecordIsRefused) {
  struct room_case {
    uint32_t kernel;
    bool staged;
  };
  for (const room_case& c : {room_case{1 << 20, false}, room_case{(1 << 20) - 4095, false},
                             room_case{(1 << 20) - 4096, true}}) {
    SCOPED_TRACE(c.kernel);
    scoped_mount disk("fota-test", kFota, "tmpfs", 0, "size=1m,mode=0755");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system: " << disk.error();
    package_spec small;
    small.segments = {pattern(10, 31), "", "", ""};
    ASSERT_EQ(run_stage({write_package(package_bytes(small))}).status, 0);
    package_spec spec;
    spec.segments = {pattern(c.kernel, 32), "", "", ""};
    std::string package = write_package(package_bytes(spec));

    run_result r = run_stage({package});

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, split_err(package, {c.kernel, 0, 0, 0}));
    if (c.staged) {
      EXPECT_EQ(r.out, kStatusResetOut);
      EXPECT_TRUE(read_file(kKernelDelta) == spec.segments[0]);
    } else {
      EXPECT_EQ(r.out,
                " write failed with return value: -1\n dp_split(kernel) failed with return "
                "value: -1\n" +
                    kStatusResetOut);
      EXPECT_EQ(staging_entries(),
                (std::vector<std::string>{"fota.status", "fota_Sbl", "fota_modem", "fota_zImage"}));
    }
    expect_status_reset();
  }
}

// An image left in a placeholder is freed before the copy: its room counts
// for the package. The disk holds 258 pages; the record's room takes two
// and the kernel 256, with a two-page image in fota_zImage from before.
TEST_F(StageRun, OldPlaceholderImageLeavesItsRoomToThePackage) {
  scoped_mount disk("fota-test", kFota, "tmpfs", 0, "size=1032k,mode=0755");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system: " << disk.error();
  package_spec small;
  small.segments = {pattern(10, 35), "", "", ""};
  ASSERT_EQ(run_stage({write_package(package_bytes(small))}).status, 0);
  write_file(kPlaceholderPaths[1], pattern(8 << 10, 36));
  package_spec spec;
  spec.segments = {pattern(1 << 20, 37), "", "", ""};
  std::string package = write_package(package_bytes(spec));

  run_result r = run_stage({package});

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kStatusResetOut);
  EXPECT_TRUE(read_file(kKernelDelta) == spec.segments[0]);
  expect_status_reset();
  expect_placeholders_empty();
}

// A full disk whose record is gone is not stuck: the earlier delta files
// go before the record's room is kept. The disk holds 258 pages: a 1 MiB
// kernel and its record; then the record is removed and two pages filled, so
// that the record's room is there only once the kernel has gone, and the
// kernel's then is not.
TEST_F(StageRun, FullDiskWithoutARecordFreesTheEarlierSetFirst) {
  scoped_mount disk("fota-test", kFota, "tmpfs", 0, "size=1032k,mode=0755");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system: " << disk.error();
  package_spec spec;
  spec.segments = {pattern(1 << 20, 38), "", "", ""};
  std::string package = write_package(package_bytes(spec));
  ASSERT_EQ(run_stage({package}).out, kStatusResetOut);
  fs::remove(kStatus);
  write_file(kFota + "/other", pattern(8192, 39));

  run_result r = run_stage({package});

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            " write failed with return value: -1\n dp_split(kernel) failed with return "
            "value: -1\n" +
                kStatusResetOut);
  EXPECT_FALSE(exists(kKernelDelta));
  expect_status_reset();
}

// A read-only staging directory stops the run at its first change, the
// record's, with one line naming the read-only file system, whether or not
// a record is there.
TEST_F(StageRun, ReadOnlyStagingDirectoryIsOneLine) {
  package_spec spec;
  spec.segments = {pattern(10, 33), "", "", ""};
  std::string package = write_package(package_bytes(spec));
  for (bool record : {true, false}) {
    SCOPED_TRACE(record ? "with a record" : "without a record");
    scoped_mount disk("fota-test", kFota, "tmpfs", 0, "size=1m,mode=0755");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system: " << disk.error();
    write_file(kLock, "");
    ASSERT_EQ(chmod(kLock.c_str(), 0600), 0);
    if (record) write_file(kStatus, initial_status_record());
    scoped_mount read_only(nullptr, kFota, nullptr, MS_REMOUNT | MS_RDONLY, nullptr);
    ASSERT_TRUE(read_only.mounted()) << read_only.error();
    auto before = snapshot_root();

    run_result r = run_stage({package});

    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "failed to open " + kStatus + ": Read-only file system\n");
    EXPECT_TRUE(snapshot_root() == before);
  }
}

// Without a lock file, a read-only staging directory stops the run at the
// lock, whose creation the read-only file system refused: that is the line,
// for a staging run and for a removal alike.
TEST_F(StageRun, ReadOnlyStagingDirectoryWithoutALockFileNamesTheReadOnlyFileSystem) {
  package_spec spec;
  spec.segments = {pattern(10, 40), "", "", ""};
  std::string package = write_package(package_bytes(spec));
  scoped_mount disk("fota-test", kFota, "tmpfs", 0, "size=1m,mode=0755");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system: " << disk.error();
  write_file(kStatus, initial_status_record());
  scoped_mount read_only(nullptr, kFota, nullptr, MS_REMOUNT | MS_RDONLY, nullptr);
  ASSERT_TRUE(read_only.mounted()) << read_only.error();
  auto before = snapshot_root();
  const std::string line = "Failed to lock " + kFota + ": Read-only file system\n";

  run_result r = run_stage({package});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, line);
  r = run_status({"remove", "kernel"});
  EXPECT_EQ(r.err, line);
  EXPECT_TRUE(snapshot_root() == before);
}

// The new record keeps the earlier one's owner, group, mode, set-ID bits
// included, and SELinux label, for root; for root without CAP_FOWNER too,
// which may give its new file away but then no longer change its mode. The
// label is kept wherever the file system lets the test set one.
TEST_F(StageRun, NewRecordKeepsTheEarlierOnesOwnerAndMode) {
  if (!can_drop_file_access()) GTEST_SKIP() << "no setpriv that drops capabilities here";
  struct keep_case {
    const char* dropped;
    mode_t mode;
  };
  package_spec spec;
  spec.segments = {pattern(10, 41), "", "", ""};
  std::string package = write_package(package_bytes(spec));
  for (const keep_case& c : {keep_case{"-fowner", 0600}, keep_case{"", 04750}}) {
    SCOPED_TRACE(std::string("dropped: ") + c.dropped);
    ASSERT_EQ(run_stage({package}).status, 0);
    ASSERT_EQ(chown(kStatus.c_str(), 1000, 2000), 0) << std::strerror(errno);
    ASSERT_EQ(chmod(kStatus.c_str(), c.mode), 0) << std::strerror(errno);
    const std::string label = std::string("u:object_r:ota_data_file:s0") + '\0';
    bool labelled =
        setxattr(kStatus.c_str(), "security.selinux", label.data(), label.size(), 0) == 0;

    run_result r = *c.dropped == '\0' ? run_stage({package})
                                      : run_without_capabilities(kStageExe, {package}, c.dropped);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kStatusResetOut);
    EXPECT_EQ(read_file(kStatus), initial_status_record());
    struct stat st;
    ASSERT_EQ(lstat(kStatus.c_str(), &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_uid, 1000u);
    EXPECT_EQ(st.st_gid, 2000u);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    if (labelled) {
      char got[64];
      ssize_t size = getxattr(kStatus.c_str(), "security.selinux", got, sizeof(got));
      EXPECT_EQ(size < 0 ? "<none>" : std::string(got, size), label);
    }
  }
}

// The label is read before the new record is made: under the lowest
// descriptor limit that still stages, the record keeps it all the same,
// rather than taking the new file's own.
TEST_F(StageRun, NewRecordKeepsTheLabelAtTheLowestDescriptorLimitThatStages) {
  package_spec spec;
  spec.segments = {pattern(10, 42), "", "", ""};
  std::string package = write_package(package_bytes(spec));
  ASSERT_EQ(run_stage({package}).status, 0);
  const std::string label = std::string("u:object_r:ota_data_file:s0") + '\0';
  if (setxattr(kStatus.c_str(), "security.selinux", label.data(), label.size(), 0) != 0) {
    GTEST_SKIP() << "no label can be set here: " << std::strerror(errno);
  }
  int staged_at = 0;
  for (int limit = 4; limit <= 10 && staged_at == 0; ++limit) {
    run_result r =
        finish(start_background(kStageExe, {package}, "limited",
                                {"/usr/bin/prlimit", "--nofile=" + std::to_string(limit)}));
    if (r.status == 0 && r.out == kStatusResetOut) staged_at = limit;
  }
  ASSERT_GT(staged_at, 0) << "no limit up to 10 staged";
  EXPECT_EQ(read_file(kStatus), initial_status_record());
  char got[64];
  ssize_t size = getxattr(kStatus.c_str(), "security.selinux", got, sizeof(got));
  EXPECT_EQ(size < 0 ? "<none>" : std::string(got, size), label) << "at --nofile=" << staged_at;
}

// A staging directory that is a symbolic link is refused, not followed: the
// lines name /data/fota, and nothing is written where the link points.
TEST_F(StageRun, StagingDirectoryThatIsALinkIsRefused) {
  package_spec spec;
  spec.segments = {pattern(10, 34), "", "", ""};
  std::string package = write_package(package_bytes(spec));
  const std::string target = kRoot + "/data/elsewhere";
  fs::remove_all(kFota);
  fs::create_directory(target);
  write_file(target + "/fota_Sbl", "an image kept here");
  write_file(target + "/fota.status", initial_status_record());
  fs::create_directory_symlink(target, kFota);
  auto before = dir_files(target);
  expect_each_tool_refuses(package, "Too many levels of symbolic links", {"all"});

  EXPECT_EQ(dir_files(target), before) << "written through the link";
  fs::remove(kFota);
  fs::create_directory(kFota);
}

// An earlier delta file that cannot be removed (a mount point): whatever the
// package, the set could be neither whole nor empty. The run says so, copies
// nothing, leaves the record empty and exits 255.
TEST_F(StageRun, MountPointAtDeltaFile) {
  package_spec spec;
  spec.segments = {pattern(10, 25), pattern(20, 26), "", ""};
  std::string package = write_package(package_bytes(spec));
  write_file(kStatus, initial_status_record());
  std::string shield = scratch_dir() + "/mounted";
  write_file(shield, "mounted over the delta file");
  write_file(kPlatformDelta, "");
  scoped_mount bind(shield.c_str(), kPlatformDelta, nullptr, MS_BIND, nullptr);
  if (!bind.mounted()) GTEST_SKIP() << "cannot bind-mount a file: " << bind.error();

  run_result r = run_stage({package});

  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, " unlink failed with return value: -1\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(kStatus), "") << "the record must stay empty";
  EXPECT_EQ(read_file(shield), "mounted over the delta file");
  EXPECT_EQ(staging_entries(), (std::vector<std::string>{"delta.platform", "fota.status"}));
}

// A file mounted at the record's names or a placeholder's is never written
// through: the run stops before anything changes at the record's (which
// could not be replaced after the copy), and at a placeholder's leaves the
// record empty, as for any placeholder that cannot be made empty.
TEST_F(StageRun, MountPointAtTheRecordOrAPlaceholderIsNotWrittenThrough) {
  package_spec spec;
  spec.segments = {pattern(10, 95), "", "", ""};
  std::string package = write_package(package_bytes(spec));
  for (const std::string& path :
       {kStatus, kFota + "/" + status_record_temporary_name, kPlaceholderPaths[1]}) {
    SCOPED_TRACE(path);
    reset_root();
    ASSERT_EQ(run_stage({package}).status, 0);
    std::string shield = scratch_dir() + "/mounted";
    write_file(shield, "a file mounted there");
    if (!exists(path)) write_file(path, "");
    scoped_mount bind(shield.c_str(), path, nullptr, MS_BIND, nullptr);
    if (!bind.mounted()) GTEST_SKIP() << "cannot bind-mount a file: " << bind.error();
    auto before = snapshot_root();

    run_result r = run_stage({package});

    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(shield), "a file mounted there") << "written through the mount";
    if (path == kPlaceholderPaths[1]) {
      EXPECT_EQ(r.err, "Failed to open " + path + ": Device or resource busy\n");
      EXPECT_EQ(read_file(kStatus), "");
    } else {
      EXPECT_EQ(r.err, "failed to open " + path + ": Device or resource busy\n");
      EXPECT_TRUE(snapshot_root() == before) << "the run changed the staging tree";
    }
  }
}

// Another user's record in a sticky staging directory: root without
// CAP_FOWNER could not rename the new record over it after the copy, so it
// stops before anything changes; root with it stages, the record keeping
// its owner.
TEST_F(StageRun, RecordThatCouldNotBeReplacedStopsTheRunBeforeTheCopy) {
  if (!can_drop_file_access()) GTEST_SKIP() << "no setpriv that drops capabilities here";
  package_spec spec;
  spec.segments = {pattern(10, 96), "", "", ""};
  std::string package = write_package(package_bytes(spec));
  ASSERT_EQ(run_stage({package}).status, 0);
  ASSERT_EQ(chown(kFota.c_str(), 1000, 1000), 0) << std::strerror(errno);
  ASSERT_EQ(chmod(kFota.c_str(), 01777), 0);
  ASSERT_EQ(chown(kStatus.c_str(), 1000, 1000), 0) << std::strerror(errno);
  auto before = snapshot_root();

  run_result r = run_without_capabilities(kStageExe, {package}, "-fowner");
  bool unchanged = snapshot_root() == before;
  run_result with_fowner = run_stage({package});
  struct stat st;
  int got = lstat(kStatus.c_str(), &st);
  (void)!chown(kFota.c_str(), 0, 0);
  chmod(kFota.c_str(), 0755);

  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "failed to open " + kStatus + ": Operation not permitted\n");
  EXPECT_TRUE(unchanged) << "the refused run changed the staging tree";
  EXPECT_EQ(with_fowner.status, 0);
  EXPECT_EQ(with_fowner.out, kStatusResetOut);
  ASSERT_EQ(got, 0);
  EXPECT_EQ(st.st_uid, 1000u);
}

// What an interrupted run left under the temporary names is removed.
TEST_F(StageRun, RemovesTemporaryFilesOfAnInterruptedRun) {
  package_spec spec;
  spec.segments = {pattern(10, 27), pattern(20, 28), pattern(30, 29), pattern(40, 30)};
  std::string package = write_package(package_bytes(spec));
  for (const std::string& path : kDeltaPaths) write_file(path + ".tmp", "partial");

  run_result r = run_stage({package});

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kStatusResetOut);
  EXPECT_EQ(r.err, split_err(package, {10, 20, 30, 40}));
  EXPECT_EQ(staging_entries(), kEveryStagedFile);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(read_file(kDeltaPaths[i]), spec.segments[i]);
}

// What cannot be removed from a temporary name (a directory) fails that
// segment's split, and the line names the temporary file it could not make.
TEST_F(StageRun, DirectoryAtATemporaryNameIsNamedInTheLine) {
  package_spec spec;
  spec.segments = {pattern(10, 41), "", pattern(30, 42), ""};
  std::string package = write_package(package_bytes(spec));
  fs::create_directory(kSblDelta + ".tmp");

  run_result r = run_stage({package});

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, " dp_split(sbl) failed with return value: -1\n" + kStatusResetOut);
  EXPECT_EQ(r.err, "Open " + package + "\n" + size_lines({10, 0, 30, 0}) + "Failed to open " +
                       kSblDelta + ".tmp: File exists\nOpen " + kStatus + "\n");
  EXPECT_FALSE(exists(kKernelDelta));
  EXPECT_FALSE(exists(kSblDelta));
  expect_status_reset();
}

// A directory where the record belongs stops the run before anything
// changes: copied beside it, the package could never get its record.
TEST_F(StageRun, DirectoryWhereStatusRecordBelongs) {
  package_spec spec;
  spec.segments = {pattern(3, 16), "", "", ""};
  std::string package = write_package(package_bytes(spec));
  fs::create_directory(kStatus);
  auto before = snapshot_root();

  run_result r = run_stage({package});

  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "failed to open " + kStatus + ": Is a directory\n");
  EXPECT_TRUE(snapshot_root() == before);
}

TEST_F(StageRun, OverwritesEarlierStateExactly) {
  // A longer status record, non-empty placeholders and a stray config file.
  write_file(kStatus, std::string("FOTA") + std::string(100, '\x7f'));
  for (const std::string& path : kPlaceholderPaths) write_file(path, "old image");
  write_file(kDmConfig, "config");
  chmod(kPlaceholderPaths[1].c_str(), 0600);
  package_spec spec;
  spec.segments = {pattern(8, 17), "", "", ""};
  std::string package = write_package(package_bytes(spec));

  run_result r = run_stage({package});

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kStatusResetOut);
  EXPECT_EQ(r.err, split_err(package, {8, 0, 0, 0}));
  EXPECT_EQ(read_file(kStatus), initial_status_record());
  for (const std::string& path : kPlaceholderPaths) EXPECT_EQ(file_size(path), 0u) << path;
  // An existing file keeps its mode; the config file is none of this run's business.
  EXPECT_EQ(file_mode(kPlaceholderPaths[1]), 0600u);
  EXPECT_EQ(read_file(kDmConfig), "config");
  auto files = snapshot_root();
  EXPECT_EQ(files.size(), 10u) << "no file beyond the fixed ones";
}

// Standard output carries the only report of a failed reset: when it is
// lost, standard error says so. The exit status stays that of the run.
TEST_F(StageRun, LostStandardOutputIsSaid) {
  package_spec spec;
  spec.segments = {pattern(8, 19), "", "", ""};
  std::string package = write_package(package_bytes(spec));
  run_result r = run_with_output("/dev/full", kStageExe, {package});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, split_err(package, {8, 0, 0, 0}) +
                       "fota-stage: write error: No space left on device\n");
  EXPECT_EQ(read_file(kStatus), initial_status_record());
}

// A reader that goes away (a log collector, `| head`) does not stop a run
// half way: the run finishes, says on standard error that its standard
// output was lost, and keeps its exit status.
TEST_F(StageRun, BrokenPipeOnStandardOutputStopsNothing) {
  package_spec spec;
  spec.segments = {pattern(8, 20), "", "", pattern(9, 21)};
  std::string package = write_package(package_bytes(spec));
  run_result r = run_into_broken_pipe(kStageExe, {package});

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, split_err(package, {8, 0, 0, 9}) + "fota-stage: write error: Broken pipe\n");
  EXPECT_EQ(read_file(kStatus), initial_status_record());
}

TEST_F(StageRun, UmaskAppliesToCreatedFiles) {
  package_spec spec;
  spec.segments = {pattern(8, 18), "", "", ""};
  std::string package = write_package(package_bytes(spec));
  umask(027);
  run_result r = run_stage({package});
  umask(022);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(file_mode(kKernelDelta), 0640u);
  EXPECT_EQ(file_mode(kStatus), 0640u);
  EXPECT_EQ(file_mode(kPlaceholderPaths[0]), 0640u);
}

TEST(ShippedBinary, HoldsExactlyTheDevicePaths) {
  std::string binary = read_file(FOTA_SHIPPED_EXE);
  // The two directories, and the names of the files the tool writes in them.
  for (const char* text : {"/data/fota", "/data/data/velqara", "2400258.cfg", "delta.Sbl",
                           "delta.zImage", "delta.modem", "delta.platform", "fota.status",
                           "fota.lock", "fota_Sbl", "fota_zImage", "fota_modem"}) {
    EXPECT_NE(binary.find(std::string(1, '\0') + text + '\0'), std::string::npos) << text;
  }
  EXPECT_EQ(binary.find(kRoot), std::string::npos) << "the test root leaked into the shipped tool";
}

TEST_F(StageRun, PackageBuiltByHostTool) {
  std::string dir = scratch_dir();
  std::array<std::string, 4> segments = {pattern(1 << 20, 19), "", pattern(77, 20),
                                         pattern(5000, 21)};
  fs::remove(dir + "/tool.bin");  // left by an earlier run: create never replaces it unasked
  std::vector<std::string> args = {"create", "-d", "0x10", "-t", "9", dir + "/tool.bin"};
  for (int i = 0; i < 4; ++i) {
    args.push_back(dir + "/seg" + std::to_string(i));
    write_file(args.back(), segments[i]);
  }
  run_result made = run_package_tool(args);
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.out, dir +
                          "/tool.bin: data_offset 16, kernel 1048576, platform 0, sbl 77, "
                          "modem 5000, trailing 9\n");
  EXPECT_EQ(file_size(dir + "/tool.bin"), 36u + 16 + (1 << 20) + 77 + 5000 + 9);

  run_result r = run_stage({dir + "/tool.bin"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, split_err(dir + "/tool.bin", {1 << 20, 0, 77, 5000}));
  EXPECT_EQ(read_file(kKernelDelta), segments[0]);
  EXPECT_FALSE(exists(kPlatformDelta));
  EXPECT_EQ(read_file(kSblDelta), segments[2]);
  EXPECT_EQ(read_file(kModemDelta), segments[3]);
}

// A package kept under one of the names that a run empties, removes or
// replaces is the file that the run was given: it is refused before
// anything changes, with one line naming why, and stays whole, wherever it
// sits (a placeholder, a delta file or either record's name, from a
// complete earlier run).
TEST_F(StageRun, PackageUnderANameTheRunChangesIsRefusedUnread) {
  package_spec spec;
  spec.segments = {pattern(100, 90), pattern(20, 91), "", pattern(50, 92)};
  const std::string bytes = package_bytes(spec);
  std::vector<std::string> names = {status_record_name, status_record_temporary_name};
  for (int i = 0; i < 4; ++i) {
    names.push_back(delta_segment_table[i].delta_file);
    names.push_back(temporary_name_of(i).text);
  }
  names.insert(names.end(), std::begin(placeholder_names), std::end(placeholder_names));
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    reset_root();
    ASSERT_EQ(run_stage({write_package(bytes)}).status, 0);
    const std::string path = kFota + "/" + name;
    fs::remove(path);
    write_file(path, bytes);
    auto before = snapshot_root();

    run_result r = run_stage({path});

    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Failed to open " + path + ": same file as " + path + ", which staging replaces\n");
    EXPECT_TRUE(snapshot_root() == before) << "the run changed the staging tree";
  }
}

// The staging directory on a disk that the test can fill to the last block
// it hands out: a small ext4 loop-mounted over it where the test root is on
// a large disk (the build machine), or the disk of /data itself where that
// is small (the ARM test machine's ext4 and f2fs, encrypted).
class RoomOnDisk : public StageRun {
 protected:
  void SetUp() override {
    StageRun::SetUp();
    struct statfs fs_info;
    ASSERT_EQ(statfs(kFota.c_str(), &fs_info), 0) << std::strerror(errno);
    bool small_disk = uint64_t(fs_info.f_blocks) * fs_info.f_bsize <= (uint64_t{4} << 30) &&
                      fs_info.f_type != static_cast<decltype(fs_info.f_type)>(TMPFS_MAGIC);
    if (!small_disk) {
      if (geteuid() != 0 || access("/usr/sbin/mkfs.ext4", X_OK) != 0) {
        GTEST_SKIP() << "needs root and mkfs.ext4 for a small ext4";
      }
      image_ = scratch_dir() + "/small-ext4.img";
      fs::remove(image_);
      run_result made = run_host("/usr/sbin/mkfs.ext4", {"-q", "-F", "-b", "4096", image_, "4M"});
      ASSERT_EQ(made.status, 0) << made.err;
      run_result mounted = run_host("/usr/bin/mount", {"-o", "loop", image_, kFota});
      if (mounted.status != 0) GTEST_SKIP() << "cannot loop-mount an ext4: " << mounted.err;
      mounted_ = true;
    }
    fs::create_directory(kFota + "/filler");
  }
  void TearDown() override {
    // The disk of /data is the next tests' too: its room is given back.
    std::error_code ignored;
    fs::remove_all(kFota + "/filler", ignored);
    if (mounted_) run_host("/usr/bin/umount", {"-d", kFota});
    if (!image_.empty()) fs::remove(image_);
    StageRun::TearDown();
  }

  // Fills the disk with files of the folder filler until the file system
  // hands out no block more, halving the size asked for at each refusal;
  // again after each commit of the file system, which frees what a refused
  // request held (ext4 keeps part of it, and frees it only then), until a
  // round gets none.
  void fill_to_the_last_block() {
    for (bool got = true; got;) {
      got = false;
      unique_fd fota(open(kFota.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_EQ(syncfs(fota.get()), 0) << std::strerror(errno);
      struct statvfs vfs;
      ASSERT_EQ(statvfs(kFota.c_str(), &vfs), 0);
      uint64_t chunk = std::bit_ceil(uint64_t(vfs.f_bfree) * vfs.f_frsize + 1);
      for (; chunk >= 4096; chunk /= 2) {
        for (;;) {
          std::string path = kFota + "/filler/" + std::to_string(fillers_++);
          unique_fd fd(open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
          if (!fd.ok()) return;  // no inode or node block left either
          if (fallocate(fd.get(), 0, 0, static_cast<off_t>(chunk)) == 0) {
            got = true;
            continue;
          }
          ASSERT_EQ(errno, ENOSPC) << std::strerror(errno);
          // What a refused request got before it failed is freed with it.
          struct stat st;
          if (fstat(fd.get(), &st) == 0 && st.st_blocks > 0) got = true;
          fd.reset();
          fs::remove(path);
          break;
        }
      }
    }
  }

  // Fills the disk to its last block and, on the test's own small ext4, its
  // last inode (the machine's disk has too many to take): first every inode,
  // with empty files of the folder filler, then a few given back for the
  // files that fill the blocks, whose entries take the freed places, then
  // the rest again.
  void fill_to_the_last_block_and_inode() {
    if (!mounted_) return fill_to_the_last_block();
    take_every_inode();
    for (int i = 0; i < 64 && fillers_ > 0; ++i) {
      fs::remove(kFota + "/filler/" + std::to_string(--fillers_));
    }
    fill_to_the_last_block();
    take_every_inode();
    struct statvfs vfs;
    ASSERT_EQ(statvfs(kFota.c_str(), &vfs), 0);
    ASSERT_EQ(vfs.f_ffree, 0u) << "inodes are left";
  }
  void take_every_inode() {
    for (;;) {
      std::string path = kFota + "/filler/" + std::to_string(fillers_);
      unique_fd fd(open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
      if (!fd.ok()) {
        ASSERT_EQ(errno, ENOSPC) << std::strerror(errno);
        return;
      }
      ++fillers_;
    }
  }

  // Makes `bytes` of room by taking away a filler of that size, made by
  // filling first. The commit first gives back what the last run's files
  // held (f2fs reuses freed blocks only after a checkpoint).
  void free_window(uint64_t bytes) {
    unique_fd fota(open(kFota.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(syncfs(fota.get()), 0) << std::strerror(errno);
    std::string path = kFota + "/filler/window";
    unique_fd fd(open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.ok()) << std::strerror(errno);
    // All of it, as the runs' files gave back what they took; a block less
    // at a time where the file system keeps some (a directory never shrinks).
    while (fallocate(fd.get(), 0, 0, static_cast<off_t>(bytes)) != 0 && bytes > 4096) {
      ASSERT_EQ(errno, ENOSPC) << std::strerror(errno);
      bytes -= 4096;
    }
    fd.reset();
    fill_to_the_last_block();
    fs::remove(path);
  }

  // Removes the runs' files but their lock file from the staging directory;
  // the folders (the fillers', ext4's lost+found) stay, with their blocks.
  void clear_staging() {
    for (const auto& entry : fs::directory_iterator(kFota)) {
      std::string name = entry.path().filename().string();
      if (!entry.is_directory() && name != staging_lock_name) fs::remove(entry.path());
    }
  }

  std::string image_;
  bool mounted_ = false;
  int fillers_ = 0;
};

// Around the last block the file system gives: every package is either
// staged whole beside its record, or refused before a byte is copied with
// the record beside no delta file; never copied and then left without a
// record (ext4 keeps clusters back that even root is not given, which no
// estimate from statvfs sees). The sizes cross the boundary.
TEST_F(RoomOnDisk, PackageIsStagedWithItsRecordOrRefusedBeforeTheCopy) {
  constexpr uint64_t kWindow = 64 << 10;
  // A first run, with room to spare, gives the directory the entries of
  // every name that the runs below make, so that its growth takes nothing
  // from their window.
  package_spec first;
  first.segments = {pattern(100, 97), "", "", ""};
  ASSERT_EQ(run_stage({write_package(package_bytes(first))}).out, kStatusResetOut);
  int staged = 0, refused = 0;
  // Down to ten blocks less than the window: the run's own new files take
  // room beside the kernel (on f2fs a node block each, six in all).
  for (int64_t extra = -40 << 10; extra <= 8 << 10; extra += 4 << 10) {
    uint64_t kernel = kWindow + extra;
    SCOPED_TRACE(kernel);
    clear_staging();
    free_window(kWindow);
    if (HasFatalFailure()) return;
    package_spec spec;
    spec.segments = {pattern(kernel, 93), "", "", ""};
    std::string package = write_package(package_bytes(spec));

    run_result r = run_stage({package});

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, split_err(package, {uint32_t(kernel), 0, 0, 0}));
    EXPECT_EQ(read_file(kStatus), initial_status_record()) << "the record was not written";
    if (r.out == kStatusResetOut) {
      ++staged;
      EXPECT_TRUE(read_file(kKernelDelta) == spec.segments[0]);
    } else {
      ++refused;
      EXPECT_EQ(r.out,
                " write failed with return value: -1\n dp_split(kernel) failed with return "
                "value: -1\n" +
                    kStatusResetOut);
      EXPECT_FALSE(exists(kKernelDelta));
    }
    clear_staging();
  }
  EXPECT_GT(staged, 0) << "no size fitted: the sizes do not cross the boundary";
  EXPECT_GT(refused, 0) << "every size fitted: the sizes do not cross the boundary";
}

// A disk full of other files, to the last block the file system gives,
// stops the run before the split: exit 255, one line, no delta file, and no
// record that stands for anything; a package of empty segments too, which
// copies nothing but still needs its record.
TEST_F(RoomOnDisk, DiskFullOfOtherFilesStopsTheRunBeforeTheSplit) {
  // The runs' lock file is there from an earlier run, as on a phone.
  write_file(kLock, "");
  ASSERT_EQ(chmod(kLock.c_str(), 0600), 0);
  fill_to_the_last_block();
  if (HasFatalFailure()) return;
  for (size_t kernel : {100, 0}) {
    SCOPED_TRACE(kernel);
    clear_staging();
    package_spec spec;
    spec.segments = {pattern(kernel, 94), "", "", ""};
    std::string package = write_package(package_bytes(spec));

    run_result r = run_stage({package});

    EXPECT_EQ(r.status, 255);
    // ext4 still makes the emptied record, then has no block for the new
    // one; f2fs has no node block left for the emptied record itself.
    const std::string no_room_for_new = " write failed with return value: -1\n";
    const std::string no_room_for_empty =
        "failed to open " + kStatus + ": No space left on device\n";
    EXPECT_TRUE(r.out + r.err == no_room_for_new || r.out + r.err == no_room_for_empty)
        << r.out << r.err;
    EXPECT_FALSE(exists(kKernelDelta));
    EXPECT_EQ(exists(kStatus) ? read_file(kStatus) : "", "");
  }
}

// A record that was lost (removed by hand) stands for nothing, so the
// earlier set may go before the emptied record is made: on a disk full of
// other files, to its last block and inode, the room they free is the
// record's, and the run stages its package rather than stopping in front of
// the earlier set at every try.
TEST_F(RoomOnDisk, LostRecordOnAFullDiskIsMadeOnceTheEarlierSetIsGone) {
  package_spec earlier;
  earlier.segments = {pattern(8192, 95), pattern(8192, 96), pattern(8192, 97), pattern(8192, 98)};
  ASSERT_EQ(run_stage({write_package(package_bytes(earlier))}).out, kStatusResetOut);
  ASSERT_TRUE(fs::remove(kStatus));
  fill_to_the_last_block_and_inode();
  if (HasFatalFailure()) return;
  package_spec spec;
  spec.segments = {pattern(100, 99), "", "", ""};
  std::string package = write_package(package_bytes(spec));

  run_result r = run_stage({package});

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, split_err(package, {100, 0, 0, 0}));
  EXPECT_EQ(r.out, kStatusResetOut);
  EXPECT_EQ(read_file(kStatus), initial_status_record());
  EXPECT_TRUE(read_file(kKernelDelta) == spec.segments[0]);
  for (const std::string& path : {kPlatformDelta, kSblDelta, kModemDelta}) {
    EXPECT_FALSE(exists(path)) << path;
  }
}

}  // namespace
