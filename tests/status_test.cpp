// Reading the status record back and removing work files by kind, through
// the real fota-status tool.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "harness.h"

namespace {

using namespace harness;
namespace fs = std::filesystem;

std::string le32(int32_t value) {
  auto v = static_cast<uint32_t>(value);
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
          static_cast<char>(v >> 24)};
}

std::string record(const std::string& preamble, int32_t status) {
  return preamble + le32(status) + std::string(28, '\0');
}

class StatusRecord : public ::testing::Test {
 protected:
  void SetUp() override { reset_root(); }
};

TEST_F(StatusRecord, ReadsBackWhatAStagingRunWrote) {
  package_spec spec;
  spec.segments = {pattern(5, 40), "", "", ""};
  std::string package = write_package(package_bytes(spec));
  write_file(kStatus, record("FOTA", 99));
  ASSERT_EQ(run_stage({package}).status, 0);

  run_result r = run_status({"read"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "status: 0\n");
  EXPECT_EQ(r.err, "Open " + kStatus + "\n");
}

struct read_case {
  const char* name;
  std::string contents;
  std::string out;  // everything on standard output, the tool's own "status:" line included
};

void PrintTo(const read_case& c, std::ostream* os) { *os << c.name; }

class ReadTable : public StatusRecord, public ::testing::WithParamInterface<read_case> {};

TEST_P(ReadTable, ReturnsStatusOrFails) {
  const read_case& c = GetParam();
  write_file(kStatus, c.contents);
  auto before = snapshot_root();

  run_result r = run_status({"read"});

  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, "Open " + kStatus + "\n");
  EXPECT_EQ(r.status, c.out.ends_with("status: -1\n") ? 1 : 0);
  EXPECT_EQ(snapshot_root(), before) << "reading changes nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Records, ReadTable,
    ::testing::Values(
        read_case{"StoredStatus", record("FOTA", 7), "status: 7\n"},
        // A stored -1 reads exactly like a failure.
        read_case{"StoredMinusOne", record("FOTA", -1), "status: -1\n"},
        read_case{"RecordCutAfterStatus", "FOTA" + le32(0x01020304), "status: 16909060\n"},
        read_case{"WrongPreamble", record("FOTB", 0),
                  " header_page.preamble[FOTB], 36\nstatus: -1\n"},
        // Control bytes and backslashes are escaped, never sent raw.
        read_case{"ControlBytesInPreamble", record(std::string("\x1b[\\\0", 4), 0),
                  " header_page.preamble[\\x1b[\\\\\\x00], 36\nstatus: -1\n"},
        read_case{"WrongPreambleShortRecord", "fota" + le32(0) + "xy",
                  " header_page.preamble[fota], 10\nstatus: -1\n"},
        // Too short to hold the status word: nothing of it is interpreted.
        read_case{"SevenBytes", std::string("FOTA\0\0\0", 7),
                  " header_page too short: 7 bytes, status needs 8\nstatus: -1\n"},
        read_case{"PreambleOnly", "FOT",
                  " header_page too short: 3 bytes, status needs 8\nstatus: -1\n"},
        read_case{"Empty", "", " header_page too short: 0 bytes, status needs 8\nstatus: -1\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StatusRecord, ReadFailures) {
  // Missing record: the open fails.
  run_result r = run_status({"read"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "status: -1\n");
  EXPECT_EQ(r.err, "Failed to open " + kStatus + ": No such file or directory\n");
}

// Reading needs only to look the record up: a user who may search the
// staging directory but not list it reads the record, which its own mode
// lets it read.
TEST_F(StatusRecord, ReadNeedsOnlySearchPermissionOnTheDirectory) {
  if (!can_drop_file_access()) GTEST_SKIP() << "no setpriv that drops capabilities here";
  write_file(kStatus, initial_status_record());
  ASSERT_EQ(chmod(kStatus.c_str(), 0644), 0);
  // Another user's directory, so that its mode's last digit is what applies.
  ASSERT_EQ(chown(kFota.c_str(), 65534, 65534), 0) << std::strerror(errno);
  ASSERT_EQ(chmod(kFota.c_str(), 0711), 0);

  run_result r = run_without_file_access(kStatusExe, {"read"});
  (void)!chown(kFota.c_str(), 0, 0);
  chmod(kFota.c_str(), 0755);

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "status: 0\n");
  EXPECT_EQ(r.err, "Open " + kStatus + "\n");
}

// The five removable files, in table order of removal for WORK_ALL.
// The work files, then the names that a killed run leaves its delta files
// under while it builds them.
const std::array<std::string, 9> kWorkFiles = {kKernelDelta,
                                               kPlatformDelta,
                                               kSblDelta,
                                               kModemDelta,
                                               kDmConfig,
                                               kKernelDelta + ".tmp",
                                               kPlatformDelta + ".tmp",
                                               kSblDelta + ".tmp",
                                               kModemDelta + ".tmp"};
enum : unsigned {
  K = 1,
  P = 2,
  S = 4,
  M = 8,
  C = 16,
  ALL = 31,
  KT = 32,
  PT = 64,
  ST = 128,
  MT = 256,
  TMP = 480,
};

struct remove_case {
  const char* name;
  const char* kind;
  unsigned present;  // files there before the run
  unsigned left;     // files there after it
  bool failed;       // -1 rather than 0
  bool unlink_line;  // " unlink failed with return value: -1" printed
};

void PrintTo(const remove_case& c, std::ostream* os) { *os << c.name; }

class RemoveTable : public StatusRecord, public ::testing::WithParamInterface<remove_case> {};

TEST_P(RemoveTable, RemovesItsFilesOnly) {
  const remove_case& c = GetParam();
  for (size_t i = 0; i < kWorkFiles.size(); ++i) {
    if (c.present & (1u << i)) write_file(kWorkFiles[i], "work file");
  }
  // Neither the status record nor a placeholder is ever a work file.
  write_file(kStatus, record("FOTA", 0));
  for (const std::string& path : kPlaceholderPaths) write_file(path, "");

  run_result r = run_status({"remove", c.kind});

  std::string out = c.unlink_line ? " unlink failed with return value: -1\n" : "";
  out += c.failed ? "remove: -1\n" : "remove: 0\n";
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, c.failed ? 1 : 0);
  for (size_t i = 0; i < kWorkFiles.size(); ++i) {
    EXPECT_EQ(exists(kWorkFiles[i]), (c.left & (1u << i)) != 0) << kWorkFiles[i];
  }
  EXPECT_EQ(read_file(kStatus), record("FOTA", 0));
  for (const std::string& path : kPlaceholderPaths) EXPECT_TRUE(exists(path)) << path;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RemoveTable,
    ::testing::Values(
        remove_case{"AllPresent", "all", ALL, 0, false, false},
        // Every removal is still attempted after one fails, and none is reported.
        remove_case{"AllSomeMissing", "all", K | S | C, 0, true, false},
        remove_case{"AllNoneThere", "all", 0, 0, true, false},
        remove_case{"Kernel", "kernel", ALL, P | S | M | C, false, false},
        remove_case{"KernelMissing", "kernel", P | S | M | C, P | S | M | C, true, true},
        remove_case{"Platform", "platform", ALL, K | S | M | C, false, false},
        remove_case{"PlatformMissing", "platform", 0, 0, true, true},
        remove_case{"Sbl", "sbl", ALL, K | P | M | C, false, false},
        remove_case{"SblMissing", "sbl", K, K, true, true},
        remove_case{"Modem", "modem", ALL, K | P | S, false, false},
        // The config file is kept when the modem delta file is missing.
        remove_case{"ModemDeltaMissing", "modem", K | P | S | C, K | P | S | C, true, true},
        remove_case{"ModemConfigMissing", "modem", ALL & ~C, K | P | S, true, true},
        remove_case{"DmConfig", "dm-config", ALL, K | P | S | M, false, false},
        remove_case{"DmConfigMissing", "dm-config", ALL & ~C, ALL & ~C, true, true},
        // A delta file goes with its temporary name, which a killed run
        // leaves as large as its segment; a missing one is no failure.
        remove_case{"AllAfterAKilledRun", "all", KT | PT, 0, true, false},
        remove_case{"AllWithEveryTemporary", "all", ALL | TMP, 0, false, false},
        remove_case{"KernelWithTemporaries", "kernel", ALL | KT | PT, (ALL & ~K) | PT, false,
                    false},
        remove_case{"KernelMissingItsTemporaryThere", "kernel", KT, 0, true, true},
        remove_case{"ModemWithTemporary", "modem", M | MT | C | ST, ST, false, false},
        remove_case{"DmConfigLeavesTemporaries", "dm-config", C | TMP, TMP, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A removal that cannot take the staging directory's lock, here because it
// may write and search the directory but not read it, removes nothing: a
// staging run may be copying there.
TEST_F(StatusRecord, RemovalThatCannotLockRemovesNothing) {
  if (!can_drop_file_access()) GTEST_SKIP() << "no setpriv to drop root's file access";
  for (const std::string& path : kWorkFiles) write_file(path, "work file");
  auto before = snapshot_root();
  ASSERT_EQ(chmod(kFota.c_str(), 0333), 0);
  run_result r = run_without_file_access(kStatusExe, {"remove", "kernel"});
  chmod(kFota.c_str(), 0755);

  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "remove: -1\n");
  EXPECT_EQ(r.err, "Failed to lock " + kFota + ": Permission denied\n");
  EXPECT_EQ(snapshot_root(), before);
}

// A run killed while it copies leaves each delta file's temporary file with
// its segment's space reserved: removing every work file frees it.
TEST_F(StatusRecord, RemoveAllFreesWhatAKilledRunReserved) {
  if (!launcher().empty()) GTEST_SKIP() << "under the emulator: no ptrace into its program";
  scoped_mount disk("fota-test", kFota, "tmpfs", 0, "size=8m,mode=0755");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system: " << disk.error();
  test_package p = make_package("p.pkg", {6 << 20, 1 << 20, 0, 0}, 160);
  auto free_bytes = [] {
    struct statvfs vfs;
    EXPECT_EQ(statvfs(kFota.c_str(), &vfs), 0);
    return uint64_t{vfs.f_bavail} * vfs.f_frsize;
  };
  bool reached = false;
  run_killed_at_open(kStageExe, {p.path}, kPlatformDelta + ".tmp", 1, "killed", &reached);
  ASSERT_TRUE(reached) << "the run never made the platform's temporary file";
  ASSERT_LT(free_bytes(), uint64_t{3} << 20) << "the killed run reserved nothing";

  run_result r = run_status({"remove", "all"});

  EXPECT_EQ(r.out, "remove: -1\n") << "no delta file and no config file were there";
  EXPECT_GT(free_bytes(), uint64_t{7} << 20) << "the reserved space stays taken";
  for (const std::string& path : kDeltaPaths) EXPECT_FALSE(exists(path + ".tmp")) << path;
}

// A line that cannot be written fails the command and says why on standard
// error: into a full disk, or into a pipe whose reader went away, which does
// not stop a removal half way.
TEST_F(StatusRecord, LostStandardOutputFailsTheCommand) {
  write_file(kStatus, record("FOTA", 7));
  for (bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "broken pipe" : "/dev/full");
    write_file(kKernelDelta, "work file");
    auto run_lost = [&](const std::vector<std::string>& args) {
      return pipe ? run_into_broken_pipe(kStatusExe, args)
                  : run_with_output("/dev/full", kStatusExe, args);
    };
    const std::string lost = std::string("fota-status: write error: ") +
                             (pipe ? "Broken pipe" : "No space left on device") + "\n";
    run_result r = run_lost({"read"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Open " + kStatus + "\n" + lost);
    r = run_lost({"remove", "kernel"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, lost);
    EXPECT_FALSE(exists(kKernelDelta)) << "the removal was stopped";
  }
}

// Standard descriptors that the caller left closed are opened on /dev/null
// first, so no file the tool opens takes a standard stream's number: the
// lines go nowhere, and no file is written in their place.
TEST_F(StatusRecord, ClosedStandardDescriptorsTakeNoFile) {
  write_file(kStatus, record("FOTA", 7));
  for (const std::string& path : kWorkFiles) write_file(path, "work file");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"read"}, std::vector<std::string>{"remove", "kernel"}}) {
    SCOPED_TRACE(args[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addclose(&actions, fd);
    pid_t pid = spawn(kStatusExe, args, &actions);
    posix_spawn_file_actions_destroy(&actions);
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(read_file(kStatus), record("FOTA", 7));
  EXPECT_FALSE(exists(kKernelDelta));
  EXPECT_EQ(read_file(kLock), "");
  EXPECT_EQ(read_file(kPlatformDelta), "work file");
}

TEST_F(StatusRecord, UnknownKindRemovesNothing) {
  for (const std::string& path : kWorkFiles) write_file(path, "work file");
  auto before = snapshot_root();
  for (int kind : {-1, 6, 1000}) {
    ::testing::internal::CaptureStdout();
    int result = remove_work_files(static_cast<work_file_kind>(kind));
    std::fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(result, -1) << kind;
  }
  EXPECT_EQ(snapshot_root(), before);
}

}  // namespace
