// Links and other non-regular files planted in the staging directory. The
// tool runs as root, so it must never write through a symbolic link or into
// a device, FIFO or directory that it finds under one of its fixed names: the
// step fails with its usual line, and what the entry points to is untouched.
// Nor does it open such an entry at all: opening a device or a FIFO is
// already an act on it (a device's driver runs, a FIFO's waiting reader
// wakes).

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "delta_package.h"
#include "file_io.h"
#include "harness.h"

namespace {

using namespace harness;
namespace fs = std::filesystem;

const std::string kLoop = "Too many levels of symbolic links";

enum class planted { link, fifo, directory, socket, device };

// What the run makes of the entry: its step fails with its line and the run
// goes on; the run puts a file of its own in its place (an empty
// placeholder, or the record); the run takes it away and leaves the name
// empty; the run refuses, exit 255, and leaves no record, as a placeholder
// that cannot be made empty may not stand beside one; or the run stops
// before anything changes, as where the record could never be written.
enum class step_outcome { fails, replaced, removed, refuses, stops };

struct planted_case {
  const char* name;
  std::string path;  // the fixed name that holds the planted entry
  planted what;
  std::string err;  // after the package's lines; "@" stands for the package path
  std::string out;
  step_outcome outcome = step_outcome::fails;
};

void PrintTo(const planted_case& c, std::ostream* os) { *os << c.name; }

class PlantedEntry : public ::testing::TestWithParam<planted_case> {
 protected:
  void SetUp() override {
    reset_root();
    target_ = scratch_dir() + "/victim";
    write_file(target_, kVictim);
  }

  // Puts the case's entry under its fixed name.
  void plant(const std::string& path, planted what) {
    fs::remove_all(path);
    switch (what) {
      case planted::link:
        fs::create_symlink(target_, path);
        break;
      case planted::fifo:
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
        break;
      case planted::directory:
        fs::create_directory(path);
        break;
      case planted::device:
        // The null device's numbers: harmless, had the run opened it.
        if (mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
          GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
        }
        break;
      case planted::socket: {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(path.size(), sizeof(address.sun_path)) << path;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0)
            << path << ": " << std::strerror(errno);
        break;
      }
    }
  }

  void expect_planted_untouched(const std::string& path, planted what) {
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path << " is gone";
    switch (what) {
      case planted::link:
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << path;
        EXPECT_EQ(fs::read_symlink(path), target_);
        break;
      case planted::fifo:
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << path;
        break;
      case planted::directory:
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << path;
        EXPECT_TRUE(fs::is_empty(path)) << path;
        break;
      case planted::socket:
        EXPECT_TRUE(S_ISSOCK(st.st_mode)) << path;
        break;
      case planted::device:
        EXPECT_TRUE(S_ISCHR(st.st_mode)) << path;
        break;
    }
    EXPECT_EQ(read_file(target_), kVictim) << "the link's target was written";
  }

  const std::string kVictim = "a file outside the staging directory\n";
  std::string target_;
};

// Each planted entry fails its own step only; every other step still runs,
// but for a placeholder that refuses, which stops the run before the split.
TEST_P(PlantedEntry, IsNeverWrittenThrough) {
  const planted_case& c = GetParam();
  package_spec spec;
  spec.segments = {pattern(100, 70), pattern(20, 71), pattern(3, 72), pattern(50, 73)};
  std::string package = write_package(package_bytes(spec));
  plant(c.path, c.what);
  if (IsSkipped()) return;
  auto before = snapshot_root();
  unique_fd opens(watch_opens(c.path));
  ASSERT_TRUE(opens.ok()) << c.path << ": " << std::strerror(errno);

  run_result r = run_stage({package});

  if (c.what != planted::link) {
    EXPECT_FALSE(saw_open(opens.get())) << c.path << " was opened";
  }

  bool stopped = c.outcome == step_outcome::refuses || c.outcome == step_outcome::stops;
  EXPECT_EQ(r.status, stopped ? 255 : 0);
  // A placeholder that refuses stops the run before the package is read.
  bool split = !stopped;
  EXPECT_EQ(r.err, (split ? "Open " + package + "\n" + size_lines({100, 20, 3, 50}) : "") + c.err);
  EXPECT_EQ(r.out, c.out);
  if (c.outcome == step_outcome::stops) {
    EXPECT_TRUE(snapshot_root() == before) << "the run changed the staging tree";
  }
  if (c.outcome == step_outcome::replaced) {
    struct stat st;
    ASSERT_EQ(lstat(c.path.c_str(), &st), 0) << c.path;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.path << " is not a file";
    EXPECT_EQ(read_file(c.path), c.path == kStatus ? initial_status_record() : "") << c.path;
    EXPECT_EQ(read_file(target_), kVictim) << "the link's target was written";
  } else if (c.outcome == step_outcome::removed) {
    EXPECT_FALSE(exists(c.path)) << c.path;
    EXPECT_EQ(read_file(target_), kVictim) << "the link's target was written";
  } else {
    expect_planted_untouched(c.path, c.what);
  }
  for (int i = 0; i < 4; ++i) {
    if (split) {
      EXPECT_EQ(read_file(kDeltaPaths[i]), spec.segments[i]) << kDeltaPaths[i];
    } else {
      EXPECT_FALSE(exists(kDeltaPaths[i])) << kDeltaPaths[i];
    }
  }
  if (c.outcome == step_outcome::refuses) {
    // Made empty before anything else: it stands for nothing.
    EXPECT_EQ(read_file(kStatus), "");
  } else if (!stopped) {
    EXPECT_EQ(read_file(kStatus), initial_status_record());
  }
  for (const std::string& path : kPlaceholderPaths) {
    if (stopped || (path == c.path && c.outcome != step_outcome::replaced)) continue;
    EXPECT_EQ(file_size(path), 0u) << path;
  }
}

const std::string kStatusOpened = "Open " + kStatus + "\n";
const std::string kNewRecord = kFota + "/" + status_record_temporary_name;

INSTANTIATE_TEST_SUITE_P(
    Staging, PlantedEntry,
    ::testing::Values(
        // One rule for the record and the new record's name, as for a
        // placeholder: a link is taken away and the record written in its
        // place; anything else stops the run before anything changes, as
        // the record could never be written beside the copy.
        planted_case{"LinkAtStatusRecord", kStatus, planted::link, kStatusOpened, kStatusResetOut,
                     step_outcome::replaced},
        planted_case{"FifoAtStatusRecord", kStatus, planted::fifo,
                     "failed to open " + kStatus + ": Invalid argument\n", "", step_outcome::stops},
        planted_case{"SocketAtStatusRecord", kStatus, planted::socket,
                     "failed to open " + kStatus + ": Invalid argument\n", "", step_outcome::stops},
        planted_case{"DirectoryAtStatusRecord", kStatus, planted::directory,
                     "failed to open " + kStatus + ": Is a directory\n", "", step_outcome::stops},
        // The runs' lock file too, before anything else.
        planted_case{"FifoAtLockFile", kLock, planted::fifo,
                     "Failed to lock " + kFota + ": Invalid argument\n", "", step_outcome::stops},
        planted_case{"DeviceAtStatusRecord", kStatus, planted::device,
                     "failed to open " + kStatus + ": Invalid argument\n", "", step_outcome::stops},
        planted_case{"LinkAtNewRecord", kNewRecord, planted::link, kStatusOpened, kStatusResetOut,
                     step_outcome::removed},
        planted_case{"FifoAtNewRecord", kNewRecord, planted::fifo,
                     "failed to open " + kNewRecord + ": Invalid argument\n", "",
                     step_outcome::stops},
        planted_case{"DirectoryAtNewRecord", kNewRecord, planted::directory,
                     "failed to open " + kNewRecord + ": Is a directory\n", "",
                     step_outcome::stops},
        // A link at a placeholder is replaced by an empty file.
        planted_case{"LinkAtSblPlaceholder", kPlaceholderPaths[0], planted::link, kStatusOpened,
                     kStatusResetOut, step_outcome::replaced},
        planted_case{"LinkAtKernelPlaceholder", kPlaceholderPaths[1], planted::link, kStatusOpened,
                     kStatusResetOut, step_outcome::replaced},
        planted_case{"LinkAtModemPlaceholder", kPlaceholderPaths[2], planted::link, kStatusOpened,
                     kStatusResetOut, step_outcome::replaced},
        // Anything else there is no file the run may remove: it
        // refuses, and the record is left empty.
        planted_case{"FifoAtSblPlaceholder", kPlaceholderPaths[0], planted::fifo,
                     "Failed to open " + kPlaceholderPaths[0] + ": Invalid argument\n", "",
                     step_outcome::refuses},
        planted_case{"SocketAtZImagePlaceholder", kPlaceholderPaths[1], planted::socket,
                     "Failed to open " + kPlaceholderPaths[1] + ": Invalid argument\n", "",
                     step_outcome::refuses},
        planted_case{"DirectoryAtModemPlaceholder", kPlaceholderPaths[2], planted::directory,
                     "Failed to open " + kPlaceholderPaths[2] + ": Is a directory\n", "",
                     step_outcome::refuses},
        planted_case{"DeviceAtZImagePlaceholder", kPlaceholderPaths[1], planted::device,
                     "Failed to open " + kPlaceholderPaths[1] + ": Invalid argument\n", "",
                     step_outcome::refuses}),
    [](const auto& info) { return std::string(info.param.name); });

// The removal of stale delta files takes a link away itself, never its target.
TEST_F(PlantedEntry, StaleDeltaLinkIsRemovedNotFollowed) {
  package_spec spec;
  spec.segments = {pattern(10, 74), "", "", ""};
  std::string package = write_package(package_bytes(spec));
  plant(kKernelDelta, planted::link);

  run_result r = run_stage({package});

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, split_err(package, {10, 0, 0, 0}));
  EXPECT_EQ(read_file(target_), kVictim);
  struct stat st;
  ASSERT_EQ(lstat(kKernelDelta.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(read_file(kKernelDelta), spec.segments[0]);
}

// With the removal held back, the splitter itself meets a link at a delta
// file's name: that segment fails before any delta file is written.
TEST_F(PlantedEntry, SplitterRefusesALinkAtADeltaFile) {
  package_spec spec;
  spec.segments = {pattern(10, 75), pattern(10, 76), "", ""};
  std::string package = write_package(package_bytes(spec));
  plant(kPlatformDelta, planted::link);

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int64_t result = split_in_process(package);
  std::fflush(stdout);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(result, -1);
  EXPECT_EQ(out, " dp_split(platform) failed with return value: -1\n");
  EXPECT_EQ(err, "Open " + package + "\n" + size_lines({10, 10, 0, 0}) + "Failed to open " +
                     kPlatformDelta + ": " + kLoop + "\n");
  expect_planted_untouched(kPlatformDelta, planted::link);
  EXPECT_EQ(staging_entries(), std::vector<std::string>{"delta.platform"})
      << "a delta file or a temporary file was left behind";
}

// The status reader opens the record the same way.
TEST_F(PlantedEntry, StatusReaderRefusesWhatIsNotARegularFile) {
  write_file(target_, "FOTA" + std::string(32, '\0'));
  const std::pair<planted, std::string> cases[] = {{planted::link, kLoop},
                                                   {planted::fifo, "Invalid argument"},
                                                   {planted::directory, "Is a directory"}};
  for (const auto& [what, text] : cases) {
    plant(kStatus, what);
    run_result r = run_status({"read"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "status: -1\n");
    EXPECT_EQ(r.err, "Failed to open " + kStatus + ": " + text + "\n");
  }
}

}  // namespace
