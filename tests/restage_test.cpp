// Staging a package over the complete set of an earlier one: the earlier
// record never stands beside a set that is being replaced, the package staged
// is the file that the run opened, and the run holds the staging lock
// under the lowest descriptor limit that it runs in, or changes nothing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "file_io.h"
#include "harness.h"

namespace {

using namespace harness;
namespace fs = std::filesystem;

const std::string kTemporarySuffix = delta_temporary_suffix;

// Two packages whose segments each take a few rounds of the copy buffer and
// a forced write-out, so that a run spends a moment on each.
constexpr std::array<size_t, 4> kEarlierSizes = {(2 << 20) + 1, (1 << 20) + 2, (1 << 20) + 3,
                                                 (2 << 20) + 4};
constexpr std::array<size_t, 4> kNewerSizes = {(2 << 20) + 5, (1 << 20) + 6, (2 << 20) + 7,
                                               (2 << 20) + 8};

// Runs the stage in the background under `prefix` and waits for its end.
run_result run_background_to_end(const std::vector<std::string>& prefix,
                                 const std::string& package) {
  return finish(start_background(kStageExe, {package}, "limited", prefix));
}

struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
  return st;
}

// The same owner and mode; with `same_inode`, the same file: emptied in
// place, not replaced (a new record replaces it whole, with its owner and mode).
void expect_same_file(const struct stat& before, const struct stat& after, bool same_inode) {
  if (same_inode) {
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
  }
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(after.st_mode, before.st_mode);
}

// Long enough for a run under emulation to reach any moment of its copy.
constexpr std::chrono::seconds kReachLimit(120);

// Whether some process waits for the staging directory's lock file. Only
// its own entries count: /proc/locks lists every lock of the machine, and a
// waiter on another file (a build's, another suite's) says nothing of the
// run under test.
bool lock_has_waiter() {
  struct stat st;
  if (stat(kLock.c_str(), &st) != 0) return false;
  // A lock's file as /proc/locks names it: MAJOR:MINOR:INODE, the device
  // numbers in hexadecimal.
  char file[64];
  std::snprintf(file, sizeof file, " %02x:%02x:%llu ", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos && line.find(file) != std::string::npos) return true;
  }
  return false;
}

// The staging directory's lock, held by the test as a staging run holds it.
class held_lock {
 public:
  held_lock() : fd_(open_retry(kLock.c_str(), O_RDONLY | O_CREAT, 0600)) {
    EXPECT_TRUE(fd_.ok()) << kFota << ": " << std::strerror(errno);
    EXPECT_EQ(flock(fd_.get(), LOCK_EX), 0) << std::strerror(errno);
  }
  void release() { fd_.reset(); }

 private:
  unique_fd fd_;
};

class Restage : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_root();
    earlier_ = make_package("earlier.pkg", kEarlierSizes, 300);
    newer_ = make_package("newer.pkg", kNewerSizes, 400);
  }
  void TearDown() override { remove_root(); }

  // The state after a complete run of the earlier package.
  void stage_earlier() {
    reset_root();
    expect_clean_run(run_stage({earlier_.path}), earlier_);
    ASSERT_EQ(staged_package({&earlier_}), 0);
  }

  test_package earlier_;
  test_package newer_;
};

// A run of the newer package killed at spread moments, each the moment the
// run enters a call of its own (no race with a poll): whenever the record
// reads as the initial record, the delta files are one package's whole set;
// and a rerun is exact.
TEST_F(Restage, KilledOverACompleteRunNeverLeavesTheRecordVouchingForAMix) {
  if (!launcher().empty()) GTEST_SKIP() << "under the emulator: no ptrace into its program";
  struct moment {
    const char* name;
    std::string open_of;  // killed on entering the `occurrence`th open of this
    int occurrence;
  };
  const std::string new_record = kFota + "/" + status_record_temporary_name;
  const moment moments[] = {
      {"earlier kernel file removed", kPlaceholderPaths[0], 1},
      {"record's room reserved", kKernelDelta + kTemporarySuffix, 1},
      {"temporary files made", kModemDelta + kTemporarySuffix, 1},
      {"every segment copied", new_record, 2},
  };
  for (const moment& m : moments) {
    SCOPED_TRACE(m.name);
    stage_earlier();
    if (HasFatalFailure()) return;
    // The device's own owner and mode, which the record keeps throughout.
    ASSERT_EQ(chown(kStatus.c_str(), 1000, 2000), 0) << std::strerror(errno);
    ASSERT_EQ(chmod(kStatus.c_str(), 0600), 0) << std::strerror(errno);
    const struct stat record_before = stat_of(kStatus);

    bool reached = false;
    run_killed_at_open(kStageExe, {newer_.path}, m.open_of, m.occurrence, "killed", &reached);
    ASSERT_TRUE(reached) << "the run never opened " << m.open_of;

    std::string record = exists(kStatus) ? read_file(kStatus) : "<missing>";
    if (record == initial_status_record()) {
      EXPECT_GE(staged_package({&earlier_, &newer_}), 0)
          << "the initial record sits beside a set that no run finished";
    } else {
      EXPECT_EQ(record, "") << "the record is neither the initial one nor empty";
    }
    expect_same_file(record_before, stat_of(kStatus), true);
    expect_clean_run(run_stage({newer_.path}), newer_);
    EXPECT_EQ(staged_package({&newer_}), 0);
    EXPECT_EQ(read_file(kStatus), initial_status_record());
    expect_same_file(record_before, stat_of(kStatus), false);
    EXPECT_EQ(staging_entries(), kEveryStagedFile);
  }
}

// What the run stages is the file it opened, whatever becomes of the path
// while it waits for another run.
TEST_F(Restage, PackageChangedWhileWaitingForTheLock) {
  struct change_case {
    const char* name;
    std::function<void(const std::string& path)> change;
  };
  const test_package other = make_package("other.pkg", {100, 200, 300, 400}, 500);
  const change_case cases[] = {
      {"removed", [](const std::string& path) { fs::remove(path); }},
      {"replaced",
       [&](const std::string& path) {
         fs::copy_file(other.path, path + ".new");
         fs::rename(path + ".new", path);
       }},
  };
  for (const change_case& c : cases) {
    SCOPED_TRACE(c.name);
    stage_earlier();
    if (HasFatalFailure()) return;
    test_package waiting = make_package("waiting.pkg", kNewerSizes, 400);

    held_lock lock;
    background_run run = start_stage(waiting.path, "waiting");
    ASSERT_TRUE(wait_while_running(run, lock_has_waiter, kReachLimit))
        << "the run never waited for the lock";
    c.change(waiting.path);
    lock.release();

    expect_clean_run(finish(run), waiting);
    EXPECT_EQ(staged_package({&waiting}), 0);
    EXPECT_EQ(read_file(kStatus), initial_status_record());
  }
}

// The lock file is opened in the directory the run holds, not by its path:
// a directory swapped in under the path while the run is about to open it
// gets no lock file, and the run stages where it locked.
TEST_F(Restage, LockFileIsOpenedInTheHeldDirectory) {
  if (!launcher().empty()) GTEST_SKIP() << "under the emulator: no ptrace into its program";
  stage_earlier();
  if (HasFatalFailure()) return;
  const std::string moved = kFota + ".held";
  fs::remove_all(moved);
  bool reached = false;
  run_result r = run_held_at_open(
      kStageExe, {newer_.path}, kLock, 1, "swapped",
      [&] {
        fs::rename(kFota, moved);
        fs::create_directory(kFota);
      },
      &reached);
  std::map<std::string, std::string> swapped_in = dir_files(kFota);
  bool lock_in_swapped = exists(kLock);
  fs::remove_all(kFota);
  fs::rename(moved, kFota);

  ASSERT_TRUE(reached) << "the run never opened its lock file";
  expect_clean_run(r, newer_);
  EXPECT_FALSE(lock_in_swapped) << "the lock file was opened by its path";
  EXPECT_TRUE(swapped_in.empty()) << "the run wrote into the directory swapped in";
  EXPECT_EQ(staged_package({&newer_}), 0);
}

// With no descriptor above 10 to be had, the lock is held where it is.
TEST_F(Restage, RunUnderALowDescriptorLimitWaitsForTheLock) {
  stage_earlier();
  held_lock lock;
  background_run run =
      start_background(kStageExe, {newer_.path}, "limited", {"/usr/bin/prlimit", "--nofile=10"});
  bool waited = wait_while_running(run, lock_has_waiter, kReachLimit);
  EXPECT_TRUE(waited) << "the run did not wait for the lock";
  EXPECT_EQ(staged_package({&earlier_}), 0)
      << "the run changed the files while another held the lock";
  lock.release();

  run_result r = finish(run);
  if (waited) expect_clean_run(r, newer_);
  EXPECT_EQ(staged_package({&newer_}), 0);
}

// A run that cannot take the lock, or cannot open the earlier record to empty
// it, changes nothing at all and says why: the earlier set and its record
// stay as they were, and the exit status tells the caller nothing was staged.
TEST_F(Restage, RunThatCannotStartSafelyChangesNothing) {
  stage_earlier();
  std::map<std::string, std::string> before = snapshot_root();

  // Descriptors 0 to 2 and the package's 3: none is left for the lock.
  run_result r = run_background_to_end({"/usr/bin/prlimit", "--nofile=4"}, newer_.path);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Failed to lock " + kFota + ": Too many open files\n");
  EXPECT_TRUE(snapshot_root() == before) << "the run changed the staging tree";

  // A lock file that is a link to elsewhere is not the lock.
  const std::string lock_target = kRoot + "/data/lock-target";
  write_file(lock_target, "");
  fs::remove(kLock);
  fs::create_symlink(lock_target, kLock);
  r = run_stage({newer_.path});
  fs::remove(kLock);
  EXPECT_EQ(read_file(lock_target), "");
  fs::remove(lock_target);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Failed to lock " + kFota + ": Too many levels of symbolic links\n");
  EXPECT_TRUE(snapshot_root() == before) << "the run changed the staging tree";

  // Nor is a lock file that is not the runs' own: one with a second name
  // (here the record's), or one that another user owns and so may open.
  fs::create_hard_link(kStatus, kLock);
  mode_t record_mode = file_mode(kStatus);
  r = run_stage({newer_.path});
  fs::remove(kLock);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Failed to lock " + kFota + ": Too many links\n");
  EXPECT_EQ(file_mode(kStatus), record_mode) << "the record was changed through the lock's name";
  EXPECT_TRUE(snapshot_root() == before) << "the run changed the staging tree";
  write_file(kLock, "");
  ASSERT_EQ(chown(kLock.c_str(), 65534, 65534), 0) << std::strerror(errno);
  r = run_stage({newer_.path});
  fs::remove(kLock);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "Failed to lock " + kFota + ": Operation not permitted\n");
  EXPECT_TRUE(snapshot_root() == before) << "the run changed the staging tree";

  // A record with a second name is never written through.
  const std::string outside = kRoot + "/data/record-link";  // on the staging file system
  fs::remove(outside);
  fs::create_hard_link(kStatus, outside);
  r = run_stage({newer_.path});
  fs::remove(outside);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "failed to open " + kStatus + ": Too many links\n");
  EXPECT_TRUE(snapshot_root() == before) << "the run changed the staging tree";

  if (set_immutable(kStatus, true) != 0) {
    GTEST_SKIP() << "no immutable files here: " << std::strerror(errno);
  }
  r = run_stage({newer_.path});
  set_immutable(kStatus, false);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "failed to open " + kStatus + ": Operation not permitted\n");
  EXPECT_TRUE(snapshot_root() == before) << "the run changed the staging tree";
}

}  // namespace
