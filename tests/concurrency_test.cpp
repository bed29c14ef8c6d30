// Runs that overlap: an update client that retries can start a second
// staging run while the first still copies, or read and remove work files
// meanwhile. The staging directory must always end up holding one package's
// complete set of delta files, never a mix of two.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "harness.h"

namespace {

using namespace harness;
namespace fs = std::filesystem;

const std::array<std::string, 4> kDeltaPaths = {kKernelDelta, kPlatformDelta, kSblDelta,
                                                kModemDelta};

// A fota-stage run in the background, its two streams going to files.
struct background_run {
  pid_t pid = -1;
  std::string out_path;
  std::string err_path;
};

background_run start_stage(const std::string& package, const std::string& tag) {
  background_run run;
  run.out_path = scratch_dir() + "/" + tag + ".out";
  run.err_path = scratch_dir() + "/" + tag + ".err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, run.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, run.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  run.pid = spawn(kStageExe, {package}, &actions);
  posix_spawn_file_actions_destroy(&actions);
  return run;
}

run_result finish(const background_run& run) {
  run_result result;
  int status = 0;
  if (run.pid > 0 && waitpid(run.pid, &status, 0) == run.pid) {
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  result.out = read_file(run.out_path);
  result.err = read_file(run.err_path);
  return result;
}

// Waits until `run` has started copying its kernel segment (its delta file,
// or the file it is built in, has appeared). False if the run ended first.
bool wait_for_copy(const background_run& run) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (exists(kKernelDelta) || exists(kKernelDelta + ".tmp")) return true;
    int status;
    if (waitpid(run.pid, &status, WNOHANG) == run.pid) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return false;
}

struct test_package {
  std::string path;
  std::array<std::string, 4> segments;
  std::array<uint32_t, 4> sizes;
};

test_package make_package(const std::string& name, std::array<size_t, 4> sizes, unsigned seed) {
  test_package p;
  package_spec spec;
  for (int i = 0; i < 4; ++i) {
    spec.segments[i] = pattern(sizes[i], seed + i);
    p.sizes[i] = static_cast<uint32_t>(sizes[i]);
  }
  p.segments = spec.segments;
  p.path = scratch_dir() + "/" + name;
  write_file(p.path, package_bytes(spec));
  return p;
}

// Which package the four delta files come from: its index in `packages`,
// or -1 when they are missing or mixed.
int staged_package(const std::vector<const test_package*>& packages) {
  for (size_t i = 0; i < packages.size(); ++i) {
    bool all = true;
    for (int s = 0; s < 4 && all; ++s) {
      all = exists(kDeltaPaths[s]) && read_file(kDeltaPaths[s]) == packages[i]->segments[s];
    }
    if (all) return static_cast<int>(i);
  }
  return -1;
}

// Nothing but the fixed files is left in the staging directory.
void expect_only_fixed_files() { EXPECT_EQ(staging_entries(), kEveryStagedFile); }

void expect_clean_run(const run_result& r, const test_package& p) {
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kStatusResetOut);
  EXPECT_EQ(r.err, split_err(p.path, p.sizes));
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

TEST_F(Overlapping, StatusCallsWaitForARunningStage) {
  test_package p = make_package("big.pkg", {48 << 20, 1000, 1000, 1000}, 100);
  write_file(kDmConfig, "config");
  write_file(kStatus, "FOTA" + std::string("\x07\0\0\0", 4) + std::string(28, '\0'));

  // A reader started in mid-copy sees the finished run's record, not the
  // earlier one; a removal sees every file that the run made.
  background_run stage = start_stage(p.path, "stage");
  ASSERT_TRUE(wait_for_copy(stage)) << "the run ended before it was seen copying";
  run_result read = run_status({"read"});
  run_result removed = run_status({"remove", "all"});
  expect_clean_run(finish(stage), p);

  EXPECT_EQ(read.out, "status: 0\n");
  EXPECT_EQ(removed.out, "remove: 0\n");
  for (const std::string& path : kDeltaPaths) EXPECT_FALSE(exists(path)) << path;
  EXPECT_FALSE(exists(kDmConfig));
  EXPECT_EQ(read_file(kStatus), initial_status_record());
}

TEST_F(Overlapping, RunWaitingOnAKilledPeerCompletes) {
  // The first run copies a sparse 1 GiB kernel segment: it is killed long
  // before it is done.
  package_spec big;
  big.override_sizes = true;
  big.sizes = {1u << 30, 0, 0, 0};
  std::string big_path = scratch_dir() + "/big.pkg";
  write_file(big_path, package_bytes(big));
  fs::resize_file(big_path, 36 + (uint64_t{1} << 30));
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
