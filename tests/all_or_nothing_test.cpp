// Whatever stops a run or fails under it, the status record that the updater
// trusts stands only beside a whole set: after the run, a record that reads as
// the initial record stands beside exactly the new package's whole set of
// delta files, or beside none, and the placeholders beside it are empty. A
// run that changed nothing leaves the earlier state as it was.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

#include "file_io.h"
#include "harness.h"

namespace {

using namespace harness;
namespace fs = std::filesystem;

constexpr std::array<size_t, 4> kEarlierSizes = {(64 << 10) + 1, (32 << 10) + 2, (48 << 10) + 3,
                                                 (16 << 10) + 4};
constexpr std::array<size_t, 4> kNewerSizes = {(64 << 10) + 5, (16 << 10) + 6, (32 << 10) + 7,
                                               (48 << 10) + 8};
// Too big for the small disk once the earlier set has gone from it.
constexpr std::array<size_t, 4> kBigSizes = {64 << 10, 768 << 10, 64 << 10, 64 << 10};

// The states a phone can be in when a run starts.
enum class earlier_state {
  complete_run,      // the earlier package's set beside the initial record
  update_under_way,  // the same set, the record holding 7, images in the placeholders
};

// What the run stages.
enum class package_kind {
  newer,        // a whole package
  cut_short,    // the newer one, ending inside segment `segment`
  wrong_magic,  // a file that is no delta package
  big,          // a whole package that does not fit the small disk
  no_modem,     // a whole package whose modem segment is empty
};

// What is done to the earlier state before the run.
enum class planting {
  none,
  directory_at_delta,        // a directory at delta file `segment`
  small_disk,                // the staging directory on a 512 KiB tmpfs
  few_inodes,                // on a tmpfs of 16 inodes, no placeholders, room for 6 new files
  full_of_other_files,       // on the 512 KiB tmpfs, no delta file, all empty, no page left
  no_inode_for_record,       // on the tmpfs of 16 inodes, no delta file, no inode left
  immutable_modem_delta,     // the earlier modem delta file cannot be removed
  linked_record,             // fota.status has a second name outside
  linked_placeholder,        // fota_zImage holds an image and has a second name outside
  symlink_at_placeholder,    // fota_modem is a symbolic link to an image outside
  immutable_placeholder,     // fota_Sbl holds an image and cannot be changed
  directory_at_placeholder,  // fota_zImage is a directory
  directory_at_new_record,   // a directory with a file in it at the new record's temporary name
  immutable_new_record,      // an immutable file at the new record's temporary name
};

// How the run is made.
enum class run_kind {
  plain,
  descriptor_limit,  // prlimit --nofile=`limit`
  file_size_limit,   // prlimit --fsize=`limit`
  address_limit,     // prlimit --as=`limit`
  streams_closed,    // started with standard input and standard error closed
  killed_at_open,    // SIGKILL on entering the `limit`th open of `kill_at`
  injected_fault,    // the build with the syscall seam, following the plan `fault`
};

struct trigger {
  std::string name;
  package_kind package = package_kind::newer;
  planting plant = planting::none;
  run_kind how = run_kind::plain;
  int segment = 0;
  uint64_t limit = 0;
  std::string kill_at = "";
  std::string fault = "";
  // Whether the run must refuse: exit 255 with the record left empty, as a
  // placeholder that cannot be made empty on storage may not stand beside
  // the initial record, or with nothing changed at all.
  bool refuses = false;
  // The exit status the run must give; -1: not checked.
  int exits = -1;
};

const std::string kImage = kPlaceholderPaths[1];
const std::string kSblImage = kPlaceholderPaths[0];
const std::string kModemImage = kPlaceholderPaths[2];

void PrintTo(const trigger& t, std::ostream* os) { *os << t.name; }

std::vector<trigger> triggers() {
  std::vector<trigger> rows;
  const char* segment_names[] = {"Kernel", "Platform", "Sbl", "Modem"};
  for (int i = 0; i < 4; ++i) {
    rows.push_back({.name = std::string("CutShortIn") + segment_names[i],
                    .package = package_kind::cut_short,
                    .segment = i});
    rows.push_back({.name = std::string("DirectoryAtDelta") + segment_names[i],
                    .plant = planting::directory_at_delta,
                    .segment = i});
  }
  rows.push_back({.name = "WrongMagic", .package = package_kind::wrong_magic});
  rows.push_back({.name = "FullDisk", .package = package_kind::big, .plant = planting::small_disk});
  // Room for the placeholders but not for every temporary file as well: the
  // split fails before the copy, and the run goes on.
  rows.push_back({.name = "TooFewInodes", .plant = planting::few_inodes, .exits = 0});
  // No room for the new record even once the earlier files have gone: the
  // run stops before the split.
  rows.push_back(
      {.name = "DiskFullOfOtherFiles", .plant = planting::full_of_other_files, .refuses = true});
  rows.push_back(
      {.name = "NoInodeForTheRecord", .plant = planting::no_inode_for_record, .refuses = true});
  for (uint64_t limit = 5; limit <= 9; ++limit) {
    rows.push_back({.name = "DescriptorLimit" + std::to_string(limit),
                    .how = run_kind::descriptor_limit,
                    .limit = limit});
  }
  // A file size limit fails the split like a full disk, and does not kill the run.
  rows.push_back(
      {.name = "FileSizeLimit", .how = run_kind::file_size_limit, .limit = 40 << 10, .exits = 0});
  rows.push_back({.name = "SmallAddressSpace", .how = run_kind::address_limit, .limit = 16 << 20});
  rows.push_back({.name = "ImmutableEarlierDeltaForAnEmptySegment",
                  .package = package_kind::no_modem,
                  .plant = planting::immutable_modem_delta});
  rows.push_back({.name = "HardLinkedRecord", .plant = planting::linked_record});
  rows.push_back({.name = "HardLinkedPlaceholder", .plant = planting::linked_placeholder});
  rows.push_back({.name = "SymbolicLinkAtPlaceholder", .plant = planting::symlink_at_placeholder});
  rows.push_back(
      {.name = "ImmutablePlaceholder", .plant = planting::immutable_placeholder, .refuses = true});
  rows.push_back({.name = "DirectoryAtPlaceholder",
                  .plant = planting::directory_at_placeholder,
                  .refuses = true});
  // The new record could never be written: the run stops before the copy.
  rows.push_back({.name = "DirectoryAtNewRecord",
                  .plant = planting::directory_at_new_record,
                  .refuses = true});
  rows.push_back(
      {.name = "ImmutableNewRecord", .plant = planting::immutable_new_record, .refuses = true});
  rows.push_back({.name = "PlaceholderFsyncFails",
                  .how = run_kind::injected_fault,
                  .fault = "fsync fota_zImage 1 5",
                  .refuses = true});
  // The staging directory is synced after the removals, after the
  // placeholders, then after each of the four delta files.
  rows.push_back({.name = "PlaceholderDirectorySyncFails",
                  .how = run_kind::injected_fault,
                  .fault = "fsync fota 2 5",
                  .refuses = true});
  // The emptied record that cannot be forced to storage stops the run there.
  rows.push_back({.name = "EmptiedRecordFsyncFails",
                  .how = run_kind::injected_fault,
                  .fault = "fsync fota.status 1 5",
                  .refuses = true});
  // The modem's copy fails after the kernel, platform and sbl delta files
  // are in place: they go again before the record is written.
  rows.push_back({.name = "LaterSegmentFsyncFails",
                  .how = run_kind::injected_fault,
                  .fault = "fsync delta.modem.tmp 1 5",
                  .exits = 0});
  // A file the run has just made exclusively, whose fstat then fails, is
  // taken away again, not left behind: the new record's (the run stops
  // before the copy) and a delta file's temporary file (the split fails).
  rows.push_back({.name = "NewRecordFstatFails",
                  .how = run_kind::injected_fault,
                  .fault = "fstat fota.status.tmp 1 5",
                  .refuses = true});
  rows.push_back({.name = "TemporaryFileFstatFails",
                  .how = run_kind::injected_fault,
                  .fault = "fstat delta.platform.tmp 1 5",
                  .exits = 0});
  rows.push_back({.name = "StandardStreamsClosed", .how = run_kind::streams_closed});
  rows.push_back({.name = "KilledAtFotaSblOpen",
                  .how = run_kind::killed_at_open,
                  .limit = 1,
                  .kill_at = kPlaceholderPaths[0]});
  rows.push_back({.name = "KilledAtFotaZImageOpen",
                  .how = run_kind::killed_at_open,
                  .limit = 1,
                  .kill_at = kImage});
  rows.push_back({.name = "KilledAtFotaModemOpen",
                  .how = run_kind::killed_at_open,
                  .limit = 1,
                  .kill_at = kPlaceholderPaths[2]});
  // The first open of the record empties it; the second lends its label to
  // the new record's reservation, before the copy; the third writes it.
  rows.push_back({.name = "KilledAtLabelOpen",
                  .how = run_kind::killed_at_open,
                  .limit = 2,
                  .kill_at = kStatus});
  rows.push_back({.name = "KilledAtRecordOpen",
                  .how = run_kind::killed_at_open,
                  .limit = 3,
                  .kill_at = kStatus});
  return rows;
}

bool regular_file_at(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool empty_regular_file_at(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

std::string record_holding(int32_t status) {
  std::string record = initial_status_record();
  std::memcpy(record.data() + 4, &status, sizeof(status));
  return record;
}

class AllOrNothing : public ::testing::TestWithParam<std::tuple<earlier_state, trigger>> {
 protected:
  void SetUp() override { reset_root(); }
  void TearDown() override {
    if (!immutable_.empty()) set_immutable(immutable_, false);
    disk_.reset();
    remove_root();
  }

  // Lays out the earlier state on the staging directory as it stands.
  void lay_earlier_state(earlier_state state) {
    earlier_ = make_package("earlier.pkg", kEarlierSizes, 600);
    expect_clean_run(run_stage({earlier_.path}), earlier_);
    ASSERT_EQ(staged_package({&earlier_}), 0);
    if (state == earlier_state::update_under_way) {
      write_file(kStatus, record_holding(7));
      for (const std::string& path : kPlaceholderPaths) write_file(path, pattern(5000, 650));
    }
  }

  // Changes the earlier state as the row says; returns false to skip.
  bool plant(const trigger& t) {
    switch (t.plant) {
      case planting::directory_at_delta:
        fs::remove(kDeltaPaths[t.segment]);
        fs::create_directory(kDeltaPaths[t.segment]);
        break;
      case planting::immutable_modem_delta:
        if (set_immutable(kModemDelta, true) != 0) return false;
        immutable_ = kModemDelta;
        break;
      case planting::immutable_placeholder:
        write_file(kSblImage, pattern(5000, 651));
        if (set_immutable(kSblImage, true) != 0) return false;
        immutable_ = kSblImage;
        break;
      case planting::linked_record:
        outside_ = kRoot + "/data/record-link";  // on the staging file system
        fs::remove(outside_);
        fs::create_hard_link(kStatus, outside_);
        break;
      case planting::linked_placeholder:
        write_file(kImage, pattern(5000, 652));
        outside_ = kRoot + "/data/image-link";
        fs::remove(outside_);
        fs::create_hard_link(kImage, outside_);
        break;
      case planting::symlink_at_placeholder:
        outside_ = kRoot + "/data/image-target";
        write_file(outside_, pattern(5000, 653));
        fs::remove(kModemImage);
        fs::create_symlink(outside_, kModemImage);
        break;
      case planting::directory_at_placeholder:
        fs::remove(kImage);
        fs::create_directory(kImage);
        break;
      case planting::directory_at_new_record:
        fs::create_directory(kFota + "/" + status_record_temporary_name);
        write_file(kFota + "/" + status_record_temporary_name + "/kept", "kept");
        break;
      case planting::immutable_new_record:
        write_file(kFota + "/" + status_record_temporary_name, "kept");
        if (set_immutable(kFota + "/" + status_record_temporary_name, true) != 0) return false;
        immutable_ = kFota + "/" + status_record_temporary_name;
        break;
      case planting::few_inodes:
        for (const std::string& path : kPlaceholderPaths) fs::remove(path);
        for (int i = 0;; ++i) {  // until no inode is left
          int fd = open((kFota + "/other." + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
          if (fd < 0) break;
          close(fd);
        }
        fs::remove(kFota + "/other.0");
        fs::remove(kFota + "/other.1");
        break;
      case planting::full_of_other_files: {
        // What the run would free is gone already: the record, emptied,
        // stands for nothing.
        for (const std::string& path : kDeltaPaths) fs::remove(path);
        for (const std::string& path : kPlaceholderPaths) write_file(path, "");
        write_file(kStatus, "");
        unique_fd fd(open((kFota + "/other").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
        const std::string page(4096, 'o');
        while (write(fd.get(), page.data(), page.size()) > 0) {  // until no page is left
        }
        break;
      }
      case planting::no_inode_for_record:
        for (const std::string& path : kDeltaPaths) fs::remove(path);
        for (int i = 0;; ++i) {  // until no inode is left
          int fd = open((kFota + "/other." + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
          if (fd < 0) break;
          close(fd);
        }
        break;
      case planting::none:
      case planting::small_disk:
        break;
    }
    if (!outside_.empty()) outside_bytes_ = read_file(outside_);
    return true;
  }

  // The package the row stages, and the whole one it stands for (none when
  // no whole set of it can exist).
  std::string package_for(const trigger& t, std::optional<test_package>* whole) {
    test_package newer = make_package("newer.pkg", kNewerSizes, 700);
    switch (t.package) {
      case package_kind::newer:
        *whole = newer;
        return newer.path;
      case package_kind::big:
        *whole = make_package("big.pkg", kBigSizes, 800);
        return (*whole)->path;
      case package_kind::no_modem:
        *whole =
            make_package("no-modem.pkg", {kNewerSizes[0], kNewerSizes[1], kNewerSizes[2], 0}, 700);
        return (*whole)->path;
      case package_kind::cut_short: {
        uint64_t end = 36;
        for (int i = 0; i < t.segment; ++i) end += newer.sizes[i];
        end += newer.sizes[t.segment] / 2;
        fs::resize_file(newer.path, end);
        return newer.path;
      }
      case package_kind::wrong_magic: {
        std::string bytes = read_file(newer.path);
        bytes.replace(0, 4, "RBMX");
        write_file(newer.path, bytes);
        return newer.path;
      }
    }
    return newer.path;
  }

  run_result run_as(const trigger& t, const std::string& package) {
    switch (t.how) {
      case run_kind::plain:
        return run_stage({package});
      case run_kind::descriptor_limit:
      case run_kind::file_size_limit:
      case run_kind::address_limit: {
        std::string option = t.how == run_kind::descriptor_limit  ? "--nofile="
                             : t.how == run_kind::file_size_limit ? "--fsize="
                                                                  : "--as=";
        return finish(start_background(kStageExe, {package}, "limited",
                                       {"/usr/bin/prlimit", option + std::to_string(t.limit)}));
      }
      case run_kind::streams_closed: {
        background_run run{-1, scratch_dir() + "/closed.out", scratch_dir() + "/closed.err"};
        write_file(run.err_path, "");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, 0);
        posix_spawn_file_actions_addopen(&actions, 1, run.out_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addclose(&actions, 2);
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        run.pid = spawn(kStageExe, {package}, &actions);
        posix_spawn_file_actions_destroy(&actions);
        return finish(run);
      }
      case run_kind::injected_fault: {
        run_result r = run_stage_with_faults(t.fault, {package});
        EXPECT_EQ(r.err.find("fault plan not reached"), std::string::npos) << r.err;
        return r;
      }
      case run_kind::killed_at_open: {
        bool reached = false;
        run_result r = run_killed_at_open(kStageExe, {package}, t.kill_at,
                                          static_cast<int>(t.limit), "killed", &reached);
        EXPECT_TRUE(reached) << "the run never opened " << t.kill_at;
        return r;
      }
    }
    return {};
  }

  test_package earlier_;
  std::optional<scoped_mount> disk_;
  std::string immutable_;  // the file made immutable, until it is made mutable again
  std::string outside_;
  std::string outside_bytes_;
};

TEST_P(AllOrNothing, RecordVouchesForAWholeSetOrNone) {
  const auto& [state, t] = GetParam();
  if (!launcher().empty() &&
      (t.how == run_kind::killed_at_open || t.how == run_kind::address_limit)) {
    GTEST_SKIP() << "under the emulator: no ptrace into its program, and it needs the space";
  }
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  if (t.how == run_kind::address_limit) GTEST_SKIP() << "AddressSanitizer reserves terabytes";
#endif
#endif
  if (t.plant == planting::small_disk || t.plant == planting::full_of_other_files) {
    disk_.emplace("fota-test", kFota, "tmpfs", 0, "size=512k,mode=0755");
    if (!disk_->mounted()) GTEST_SKIP() << "cannot mount a small file system: " << disk_->error();
  }
  if (t.plant == planting::few_inodes || t.plant == planting::no_inode_for_record) {
    disk_.emplace("fota-test", kFota, "tmpfs", 0, "size=4m,nr_inodes=16,mode=0755");
    if (!disk_->mounted()) GTEST_SKIP() << "cannot mount a small file system: " << disk_->error();
  }
  lay_earlier_state(state);
  if (HasFatalFailure()) return;
  if (!plant(t)) GTEST_SKIP() << "no immutable files here: " << std::strerror(errno);
  std::optional<test_package> whole;
  std::string package = package_for(t, &whole);
  const std::map<std::string, std::string> before = snapshot_root();

  run_result r = run_as(t, package);
  if (!immutable_.empty() && set_immutable(immutable_, false) == 0) immutable_.clear();

  SCOPED_TRACE("exit " + std::to_string(r.status) + "\nout: " + r.out + "\nerr: " + r.err);
  const std::string record = exists(kStatus) ? read_file(kStatus) : "<none>";
  if (record == initial_status_record()) {
    bool none = true;
    for (const std::string& path : kDeltaPaths) none = none && !regular_file_at(path);
    bool new_set = whole && staged_package({&*whole}) == 0;
    EXPECT_TRUE(new_set || none || snapshot_root() == before)
        << "the initial record stands beside a set that no run finished";
    for (const std::string& path : kPlaceholderPaths) {
      EXPECT_TRUE(empty_regular_file_at(path)) << path << " is not empty beside the initial record";
    }
  } else if (record != "" && record != "<none>") {
    EXPECT_TRUE(snapshot_root() == before)
        << "the earlier record is still there, but the run changed the staging directory";
  }
  if (!outside_.empty()) {
    EXPECT_TRUE(read_file(outside_) == outside_bytes_) << "written through a link";
  }
  if (r.status == 0 || r.status == 255) {
    // A run that ended by itself took back what it reserved.
    for (const std::string& path : kDeltaPaths) {
      EXPECT_FALSE(exists(path + ".tmp")) << path;
    }
    if (t.plant != planting::directory_at_new_record && t.plant != planting::immutable_new_record) {
      EXPECT_FALSE(exists(kFota + "/" + status_record_temporary_name));
    }
  }
  if (t.exits >= 0) {
    EXPECT_EQ(r.status, t.exits);
  }
  if (t.refuses) {
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(record == "" || snapshot_root() == before)
        << "the record must be left empty, or nothing changed";
    // Nothing of the package was copied.
    if (whole) {
      for (int i = 0; i < 4; ++i) {
        if (!regular_file_at(kDeltaPaths[i]) || whole->segments[i].empty()) continue;
        EXPECT_FALSE(read_file(kDeltaPaths[i]) == whole->segments[i])
            << kDeltaPaths[i] << " holds the new segment beside a record that stays empty";
      }
    }
  }
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<earlier_state, trigger>>& info) {
  const auto& [state, t] = info.param;
  return std::string(state == earlier_state::complete_run ? "AfterCompleteRun_" : "DuringUpdate_") +
         t.name;
}

INSTANTIATE_TEST_SUITE_P(Triggers, AllOrNothing,
                         ::testing::Combine(::testing::Values(earlier_state::complete_run,
                                                              earlier_state::update_under_way),
                                            ::testing::ValuesIn(triggers())),
                         case_name);

}  // namespace
