// Runs that overlap: an update client that retries can start a second
// staging run while the first still copies, or read and remove work files
// meanwhile. The staging directory must always end up holding one package's
// complete set of delta files, never a mix of two.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "file_io.h"
#include "harness.h"

namespace {

using namespace harness;
namespace fs = std::filesystem;

// Waits until `run` has started copying its kernel segment (its delta file,
// or the file it is built in, has appeared). False if the run ended first.
bool wait_for_copy(const background_run& run) {
  return wait_while_running(
      run, [] { return exists(kKernelDelta) || exists(kKernelDelta + ".tmp"); },
      std::chrono::seconds(60));
}

// Nothing but the fixed files is left in the staging directory.
void expect_only_fixed_files() { EXPECT_EQ(staging_entries(), kEveryStagedFile); }

// A package whose sparse 1 GiB kernel segment keeps a run copying for a
// good while.
std::string sparse_gigabyte_package() {
  package_spec big;
  big.override_sizes = true;
  big.sizes = {1u << 30, 0, 0, 0};
  std::string path = scratch_dir() + "/big.pkg";
  write_file(path, package_bytes(big));
  fs::resize_file(path, 36 + (uint64_t{1} << 30));
  return path;
}

class Overlapping : public ::testing::Test {
 protected:
  void SetUp() override { reset_root(); }
  void TearDown() override { remove_root(); }
};

TEST_F(Overlapping, TwoRunsAtOnceLeaveOnePackage) {
  test_package a = make_package("a.pkg", {3 << 20, 1 << 20, 70000, 2 << 20}, 80);
  test_package b = make_package("b.pkg", {2 << 20, 3 << 20, 90000, 1 << 20}, 90);
  constexpr int kRounds = 12;
  int mixed = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    reset_root();
    // Either may start first.
    const test_package& first = round % 2 ? b : a;
    const test_package& second = round % 2 ? a : b;
    background_run one = start_stage(first.path, "first");
    background_run two = start_stage(second.path, "second");
    run_result r1 = finish(one);
    run_result r2 = finish(two);
    expect_clean_run(r1, first);
    expect_clean_run(r2, second);
    if (staged_package({&a, &b}) < 0) ++mixed;
    EXPECT_EQ(read_file(kStatus), initial_status_record());
    expect_only_fixed_files();
  }
  EXPECT_EQ(mixed, 0) << "rounds that left no single package's delta files, of " << kRounds;
}

TEST_F(Overlapping, RemovalWaitsForARunningStage) {
  test_package p = make_package("big.pkg", {48 << 20, 1000, 1000, 1000}, 100);
  write_file(kDmConfig, "config");

  // A removal started in mid-copy sees every file that the run made.
  background_run stage = start_stage(p.path, "stage");
  ASSERT_TRUE(wait_for_copy(stage)) << "the run ended before it was seen copying";
  run_result removed = run_status({"remove", "all"});
  expect_clean_run(finish(stage), p);

  EXPECT_EQ(removed.out, "remove: 0\n");
  for (const std::string& path : kDeltaPaths) EXPECT_FALSE(exists(path)) << path;
  EXPECT_FALSE(exists(kDmConfig));
  EXPECT_EQ(read_file(kStatus), initial_status_record());
}

// An update client that asks for the status while a run copies gets its
// answer at once: the run emptied the earlier record before it removed
// anything, so what the record holds is true at every moment.
TEST_F(Overlapping, StatusReaderAnswersAtOnceWhileAStageRuns) {
  std::string big_path = sparse_gigabyte_package();
  write_file(kStatus, "FOTA" + std::string("\x07\0\0\0", 4) + std::string(28, '\0'));

  background_run stage = start_stage(big_path, "stage");
  ASSERT_TRUE(wait_for_copy(stage)) << "the run ended before it was seen copying";
  run_result read = run_status({"read"});
  bool stage_ended = has_ended(stage);
  if (!stage_ended) {
    kill(stage.pid, SIGKILL);
    finish(stage);
  }

  EXPECT_FALSE(stage_ended) << "the reader answered only once the run had ended";
  EXPECT_EQ(read.out, " header_page too short: 0 bytes, status needs 8\nstatus: -1\n");
  EXPECT_EQ(read.err, "Open " + kStatus + "\n");
}

// Whoever may read the staging directory can also lock it: such a lock,
// shared or not, holds no run up. Only another staging run does.
TEST_F(Overlapping, ReadersLockOnTheDirectoryHoldsNoRunUp) {
  test_package p = make_package("p.pkg", {5000, 6000, 7000, 8000}, 125);
  unique_fd reader(open_retry(kFota.c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(reader.ok());
  ASSERT_EQ(flock(reader.get(), LOCK_SH), 0);

  background_run stage = start_stage(p.path, "beside-a-reader");
  bool ended = wait_while_running(
      stage, [] { return false; }, std::chrono::seconds(20));
  ended = ended || has_ended(stage);
  if (!ended) kill(stage.pid, SIGKILL);
  run_result r = finish(stage);

  ASSERT_TRUE(ended) << "the run waited for a reader's lock";
  expect_clean_run(r, p);
}

// The lock file is the runs' own: created empty and readable by its owner
// alone whatever the umask, so that nobody else can open it to hold a run
// up. One that others may open is refused, not mended: a new mode revokes no
// descriptor opened meanwhile, and a reader's lock through it would hold
// every run up. The run says so at once and changes nothing.
TEST_F(Overlapping, LockFileIsOnlyTheOwners) {
  test_package p = make_package("p.pkg", {5000, 0, 0, 100}, 126);
  for (mode_t mask : {0000, 0277}) {
    SCOPED_TRACE(mask);
    fs::remove(kLock);
    umask(mask);
    expect_clean_run(run_stage({p.path}), p);
    umask(022);
    struct stat st;
    ASSERT_EQ(lstat(kLock.c_str(), &st), 0) << std::strerror(errno);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 0);
  }

  // Another user who may open the lock file: through a mode that lets
  // others read it, or as its owner.
  struct refused_case {
    const char* name;
    mode_t mode;
    uid_t owner;
  };
  for (const refused_case& c :
       {refused_case{"readable by others", 0644, 0}, refused_case{"another user's", 0600, 65534}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(chown(kLock.c_str(), c.owner, c.owner), 0) << std::strerror(errno);
    ASSERT_EQ(chmod(kLock.c_str(), c.mode), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t reader = fork();
    if (reader == 0) {
      // Another user, who may open the lock file as its mode and owner
      // stand. What failed goes back as the byte: the step, and errno.
      char failed[2] = {0, 0};
      if (setgid(65534) != 0 || setuid(65534) != 0) failed[0] = 's';
      int fd = failed[0] ? -1 : open(kLock.c_str(), O_RDONLY);
      if (!failed[0] && fd < 0) failed[0] = 'o';
      if (!failed[0] && flock(fd, LOCK_SH) != 0) failed[0] = 'l';
      failed[1] = static_cast<char>(errno);
      if (write(ready[1], failed[0] ? failed : "x", failed[0] ? 2 : 1) < 1) _exit(3);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char byte[2] = {0, 0};
    ASSERT_EQ(read(ready[0], byte, 2), 1) << "the other user could not lock the file: step "
                                          << byte[0] << ", " << std::strerror(byte[1]);
    close(ready[0]);
    auto before = snapshot_root();

    background_run stage = start_stage(p.path, "beside-another-users-lock");
    bool ended = wait_while_running(
        stage, [] { return false; }, std::chrono::seconds(10));
    ended = ended || has_ended(stage);
    if (!ended) kill(stage.pid, SIGKILL);
    run_result r = finish(stage);
    kill(reader, SIGKILL);
    waitpid(reader, nullptr, 0);

    ASSERT_TRUE(ended) << "the run waited for another user's lock";
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Failed to lock " + kFota + ": Operation not permitted\n");
    struct stat st;
    ASSERT_EQ(lstat(kLock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << "the refused lock file was changed";
    EXPECT_EQ(st.st_uid, c.owner) << "the refused lock file was changed";
    EXPECT_TRUE(snapshot_root() == before) << "the run changed the staging tree";
  }
}

TEST_F(Overlapping, RunWaitingOnAKilledPeerCompletes) {
  // The first run is killed long before it is done.
  std::string big_path = sparse_gigabyte_package();
  test_package b = make_package("b.pkg", {5000, 6000, 7000, 8000}, 120);

  background_run one = start_stage(big_path, "killed");
  ASSERT_TRUE(wait_for_copy(one)) << "the run ended before it was seen copying";
  background_run two = start_stage(b.path, "survivor");
  // Give the second run time to reach the point where it waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(kill(one.pid, SIGKILL), 0);
  EXPECT_EQ(finish(one).status, 128 + SIGKILL);

  expect_clean_run(finish(two), b);
  EXPECT_EQ(staged_package({&b}), 0);
  EXPECT_EQ(read_file(kStatus), initial_status_record());
  expect_only_fixed_files();
}

}  // namespace
