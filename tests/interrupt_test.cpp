// The real fota-stage killed with SIGKILL in mid-copy of a 1 GiB segment: the
// package is untouched, the partial copy sits only under its temporary name,
// and a rerun on the same staging directory leaves exactly the right files.
// The host tool's extract stopped the same way by SIGINT, SIGTERM or SIGKILL:
// the first two remove the partial copy, and a rerun leaves exactly the
// right files whatever was left. The package is sparse, so it costs almost
// no disk; markers in it show any misplaced copy.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "file_io.h"
#include "harness.h"

namespace {

using namespace harness;

constexpr uint64_t kKernelSize = uint64_t{1} << 30;
constexpr uint64_t kKillPast = 64 << 20;  // bytes of kernel delta before the kill
constexpr uint64_t kMarkerSize = 4096;
// Where the kernel segment carries markers; zero bytes everywhere else.
constexpr uint64_t kMarkerOffsets[] = {0, (300 << 20) + 17, kKernelSize - kMarkerSize};

std::string marker(int i) { return pattern(kMarkerSize, 60 + i); }

const std::string kKernelTemporary = kKernelDelta + delta_temporary_suffix;

const std::array<std::string, 3> kTailSegments = {pattern(1000, 64), pattern(10, 65),
                                                  pattern(100000, 66)};

void pwrite_all(int fd, const std::string& bytes, uint64_t offset) {
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
            static_cast<ssize_t>(bytes.size()))
      << std::strerror(errno);
}

// The package's header alone: a 1 GiB kernel, then the three small segments.
package_spec header_spec() {
  package_spec spec;
  spec.override_sizes = true;
  spec.sizes = {static_cast<uint32_t>(kKernelSize), static_cast<uint32_t>(kTailSegments[0].size()),
                static_cast<uint32_t>(kTailSegments[1].size()),
                static_cast<uint32_t>(kTailSegments[2].size())};
  return spec;
}

// Header, a sparse 1 GiB kernel with markers, then three small segments.
void write_sparse_package(const std::string& path) {
  unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd.ok()) << path << ": " << std::strerror(errno);
  pwrite_all(fd.get(), package_bytes(header_spec()), 0);
  for (int i = 0; i < 3; ++i) pwrite_all(fd.get(), marker(i), 36 + kMarkerOffsets[i]);
  uint64_t at = 36 + kKernelSize;
  for (const std::string& s : kTailSegments) {
    pwrite_all(fd.get(), s, at);
    at += s.size();
  }
}

// Size, modification time and a hash of every byte the file holds. Holes
// read as zeros, so only the data extents are read; a file system without
// SEEK_DATA reports the whole file as one extent.
std::string fingerprint(const std::string& path) {
  unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!fd.ok() || fstat(fd.get(), &st) != 0) return "unreadable";
  uint64_t hash = 14695981039346656037u;
  auto mix = [&](const void* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
      hash = (hash ^ static_cast<const uint8_t*>(p)[i]) * 1099511628211u;
  };
  std::string buf(1 << 20, '\0');
  for (off_t data = lseek(fd.get(), 0, SEEK_DATA); data >= 0 && data < st.st_size;) {
    off_t hole = lseek(fd.get(), data, SEEK_HOLE);
    if (hole < 0) hole = st.st_size;
    mix(&data, sizeof(data));
    for (off_t at = data; at < hole;) {
      ssize_t n = pread(fd.get(), buf.data(), std::min<off_t>(hole - at, buf.size()), at);
      if (n <= 0) return "unreadable";
      mix(buf.data(), static_cast<size_t>(n));
      at += n;
    }
    data = lseek(fd.get(), hole, SEEK_DATA);
  }
  return std::to_string(st.st_size) + " bytes, mtime " + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + ", hash " + std::to_string(hash);
}

// Whether the kernel delta file at `path` is the 1 GiB segment: zeros and
// markers.
void expect_kernel_delta(const std::string& path) {
  ASSERT_EQ(file_size(path), kKernelSize);
  unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.ok());
  std::string expected(1 << 20, '\0'), got(1 << 20, '\0');
  for (uint64_t at = 0; at < kKernelSize; at += expected.size()) {
    std::fill(expected.begin(), expected.end(), '\0');
    for (int i = 0; i < 3; ++i) {
      // Lay the part of marker i that falls into [at, at + chunk) over zeros.
      uint64_t m = kMarkerOffsets[i];
      if (m + kMarkerSize <= at || m >= at + expected.size()) continue;
      uint64_t from = std::max(m, at), to = std::min(m + kMarkerSize, at + expected.size());
      marker(i).copy(expected.data() + (from - at), to - from, from - m);
    }
    ASSERT_EQ(pread(fd.get(), got.data(), got.size(), static_cast<off_t>(at)),
              static_cast<ssize_t>(got.size()));
    ASSERT_TRUE(got == expected) << "kernel delta differs in the MiB at " << at;
  }
}

// Starts `exe` with its output thrown away.
pid_t spawn_quietly(const std::string& exe, const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  pid_t pid = spawn(exe, args, &actions);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits until the copy into `temporary` has passed kKillPast bytes, then
// sends `signal_number` to `pid` and reaps it. Fails the test if the tool
// ends first, never gets that far, or does not end by that signal.
void stop_mid_copy(pid_t pid, const std::string& temporary, int signal_number) {
  bool reached = wait_while_running(
      background_run{pid, "", ""},
      [&] {
        uint64_t size = file_size(temporary);
        return size != UINT64_MAX && size >= kKillPast;
      },
      std::chrono::seconds(120));
  ASSERT_TRUE(reached) << "the tool ended, or never got that far, before it could be stopped";
  int status = 0;
  ASSERT_EQ(kill(pid, signal_number), 0);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << "status " << status;
}

class Interrupted : public ::testing::Test {
 protected:
  void SetUp() override { reset_root(); }
  // The delta files take a GiB; leave no such thing behind.
  void TearDown() override { remove_root(); }
};

TEST_F(Interrupted, KilledMidCopyThenRerunLeavesExactFiles) {
  std::string package = scratch_dir() + "/sparse.pkg";
  write_sparse_package(package);
  std::string before = fingerprint(package);

  pid_t pid = spawn_quietly(kStageExe, {package});
  ASSERT_GT(pid, 0);
  ASSERT_NO_FATAL_FAILURE(stop_mid_copy(pid, kKernelTemporary, SIGKILL));
  uint64_t partial = file_size(kKernelTemporary);
  ASSERT_LT(partial, kKernelSize) << "the kill came after the copy";
  // The partial copy never carries the delta file's own name.
  EXPECT_FALSE(exists(kKernelDelta));
  EXPECT_FALSE(exists(kPlatformDelta));
  EXPECT_EQ(fingerprint(package), before) << "the killed run changed the package";

  run_result r = run_stage({package});

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kStatusResetOut);
  EXPECT_EQ(r.err, split_err(package, header_spec().sizes));
  expect_kernel_delta(kKernelDelta);
  EXPECT_FALSE(exists(kKernelTemporary)) << "the rerun left the killed run's partial copy";
  EXPECT_TRUE(read_file(kPlatformDelta) == kTailSegments[0]);
  EXPECT_TRUE(read_file(kSblDelta) == kTailSegments[1]);
  EXPECT_TRUE(read_file(kModemDelta) == kTailSegments[2]);
  EXPECT_EQ(read_file(kStatus), initial_status_record());
  for (const std::string& path : kPlaceholderPaths) EXPECT_EQ(file_size(path), 0u) << path;
  EXPECT_EQ(fingerprint(package), before) << "the rerun changed the package";
}

class ExtractInterrupted : public Interrupted, public ::testing::WithParamInterface<int> {};

TEST_P(ExtractInterrupted, StoppedMidCopyThenRerunLeavesExactFiles) {
  int signal_number = GetParam();
  std::string package = scratch_dir() + "/sparse.pkg";
  write_sparse_package(package);
  std::string before = fingerprint(package);
  std::string dir = fresh_folder("extracted");
  write_file(dir + "/delta.modem", "an earlier package's");
  write_file(dir + "/notes.txt", "not the tool's");
  std::string temporary = dir + "/delta.zImage" + delta_temporary_suffix;

  pid_t pid = spawn_quietly(FOTA_PACKAGE_TOOL_EXE, {"extract", package, dir});
  ASSERT_GT(pid, 0);
  ASSERT_NO_FATAL_FAILURE(stop_mid_copy(pid, temporary, signal_number));

  // The earlier package's delta files went before the copy began, and the
  // placeholders were made; SIGINT and SIGTERM took the partial copy and
  // the new record's reservation with them, SIGKILL leaves them and the
  // temporary files reserved for the other segments.
  std::vector<std::string> left = {"fota_Sbl", "fota_modem", "fota_zImage", "notes.txt"};
  if (signal_number == SIGKILL) {
    left = {"delta.Sbl.tmp",    "delta.modem.tmp", "delta.platform.tmp",
            "delta.zImage.tmp", "fota.status.tmp", "fota_Sbl",
            "fota_modem",       "fota_zImage",     "notes.txt"};
    EXPECT_LT(file_size(temporary), kKernelSize) << "the kill came after the copy";
  }
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name != staging_lock_name) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, left);
  EXPECT_EQ(fingerprint(package), before) << "the stopped run changed the package";

  run_result r = run_package_tool({"extract", package, dir});

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  expect_kernel_delta(dir + "/delta.zImage");
  EXPECT_FALSE(exists(temporary)) << "the rerun left the stopped run's partial copy";
  EXPECT_TRUE(read_file(dir + "/delta.platform") == kTailSegments[0]);
  EXPECT_TRUE(read_file(dir + "/delta.Sbl") == kTailSegments[1]);
  EXPECT_TRUE(read_file(dir + "/delta.modem") == kTailSegments[2]);
  EXPECT_EQ(read_file(dir + "/notes.txt"), "not the tool's");
  EXPECT_EQ(fingerprint(package), before) << "the rerun changed the package";
  std::filesystem::remove_all(dir);
}

// A signal that comes while extract writes the record waits for it: the
// folder then holds the whole set and the initial record, or neither. The
// run is held on entering its third open of the record (the first empties
// the earlier extract's, the second lends its label to the new record's
// reservation), signalled there, and let go.
TEST_P(ExtractInterrupted, SignalWhileTheRecordIsWrittenLeavesAllOrNothing) {
  if (!launcher().empty()) GTEST_SKIP() << "under the emulator: no ptrace into its program";
  int signal_number = GetParam();
  test_package p = make_package("record-signal.pkg", {3000, 0, 12, 4000}, 7);
  std::string dir = fresh_folder("record-signal");
  ASSERT_EQ(run_package_tool({"extract", p.path, dir}).status, 0);

  bool reached = false;
  run_result r = run_held_at_open(
      FOTA_PACKAGE_TOOL_EXE, {"extract", p.path, dir}, dir + "/fota.status", 3, "record-signal",
      [&] {
        // The held run is the one whose command line names this package.
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
          std::string pid = entry.path().filename().string();
          if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
          std::ifstream in(entry.path() / "cmdline");
          std::string cmdline((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
          if (cmdline.find("extract") == std::string::npos ||
              cmdline.find(p.path) == std::string::npos) {
            continue;
          }
          kill(static_cast<pid_t>(std::stol(pid)), signal_number);
        }
      },
      &reached);
  ASSERT_TRUE(reached) << "the run never rewrote the record";

  const std::map<std::string, std::string> files = dir_files(dir);
  auto holds = [&](const char* name, const std::string& bytes) {
    auto found = files.find(name);
    return found != files.end() && found->second == bytes;
  };
  bool initial = holds("fota.status", initial_status_record());
  bool whole = holds("delta.zImage", p.segments[0]) && !files.count("delta.platform") &&
               holds("delta.Sbl", p.segments[2]) && holds("delta.modem", p.segments[3]);
  bool none =
      !files.count("delta.zImage") && !files.count("delta.Sbl") && !files.count("delta.modem");
  EXPECT_TRUE(initial ? whole : true) << "the initial record beside part of a set";
  EXPECT_TRUE(whole || none) << "a part of the set is left";
  if (signal_number != SIGKILL) {
    EXPECT_TRUE(initial && whole) << "a held signal ended the run before its record";
  }
  EXPECT_NE(r.status, 0) << "the signal was lost";
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Signals, ExtractInterrupted, ::testing::Values(SIGINT, SIGTERM, SIGKILL),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace
