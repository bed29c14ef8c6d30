// What the host tool delta-package writes, run as a subprocess: `create`
// never harms a file it was not asked to write and never leaves half a
// package, and `extract` prepares its directory as the phone's staging
// directory is prepared, so that after any failure it holds only whole
// segments of the package just extracted.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "file_io.h"
#include "harness.h"

namespace {

using namespace harness;
namespace fs = std::filesystem;

using files = std::map<std::string, std::string>;

// Whether this build, the tool's included, runs under AddressSanitizer.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

struct create_case {
  const char* name;
  std::vector<std::string> args;  // names in the folder; options as they are
  int status;
  std::string err;                           // "{D}" stands for the folder
  std::string output = "";                   // the file that then holds the package; "" for none
  std::array<std::string, 4> segments = {};  // the package's segments, by their file names
  files gone = {};                           // files put in the folder first, which the run removes
};

void PrintTo(const create_case& c, std::ostream* os) { *os << c.name; }

// The name under which `create -f` gives the package for OUTPUT `name` its
// first name before renaming it: ".delta-package-" and the 64-bit FNV-1a
// hash of `name` in 16 hex digits, then ".tmp". A run killed between the two
// leaves it.
std::string replace_temporary(const std::string& name) {
  uint64_t hash = 14695981039346656037u;
  for (unsigned char c : name) hash = (hash ^ c) * 1099511628211u;
  char hex[17];
  std::snprintf(hex, sizeof(hex), "%016" PRIx64, hash);
  return ".delta-package-" + std::string(hex) + ".tmp";
}

// A name of 255 bytes, the longest a directory entry takes.
const std::string kLongestName = std::string(251, 'n') + ".pkg";

// Lays out `entries` in `dir` as dir_files() shows them.
void make_files(const std::string& dir, const files& entries) {
  for (const auto& [name, bytes] : entries) {
    if (bytes == "<dir>") {
      fs::create_directory(dir + "/" + name);
    } else if (bytes == "<fifo>") {
      ASSERT_EQ(mkfifo((dir + "/" + name).c_str(), 0644), 0) << std::strerror(errno);
    } else if (bytes.starts_with("<link to ")) {
      fs::create_symlink(bytes.substr(9, bytes.size() - 10), dir + "/" + name);
    } else {
      write_file(dir + "/" + name, bytes);
    }
  }
}

// The folder every case starts from.
const files kCreateFolder = {
    {"k.img", "kernel bytes"},
    {"p.img", "platform"},
    {"s.img", "sbl"},
    {"m.img", "modem"},
    {"old.pkg", "earlier"},
    {"k-link", "<link to k.img>"},
    {"subdir", "<dir>"},
    {"null-link", "<link to /dev/null>"},
    {"fifo", "<fifo>"},
    {"fifo-link", "<link to fifo>"},
    {"dangling", "<link to none>"},
};

const create_case kCreateCases[] = {
    // An output that is also an input, under its own name or another, is
    // refused before anything is written, -f or not.
    {"OutputIsItsOwnInput",
     {"k.img", "k.img"},
     1,
     "delta-package: {D}/k.img: same file as the input {D}/k.img\n"},
    {"OutputLinksToAnInput",
     {"-f", "k-link", "p.img", "k.img"},
     1,
     "delta-package: {D}/k-link: same file as the input {D}/k.img\n"},
    // A forgotten OUTPUT names the kernel image as the output: it exists.
    {"ForgottenOutput",
     {"k.img", "p.img", "s.img", "m.img"},
     1,
     "delta-package: {D}/k.img: already exists; -f replaces it\n"},
    {"ExistingOutput",
     {"old.pkg", "k.img"},
     1,
     "delta-package: {D}/old.pkg: already exists; -f replaces it\n"},
    {"ForceReplaces", {"-f", "old.pkg", "k.img", "p.img"}, 0, "", "old.pkg", {"k.img", "p.img"}},
    {"LongForceReplaces",
     {"--force", "old.pkg", "k.img", "p.img", "s.img", "m.img"},
     0,
     "",
     "old.pkg",
     {"k.img", "p.img", "s.img", "m.img"}},
    {"NewOutput", {"new.pkg", "m.img"}, 0, "", "new.pkg", {"m.img"}},
    {"OutputIsADirectory",
     {"-f", "subdir", "k.img"},
     1,
     "delta-package: {D}/subdir: a directory, not a regular file\n"},
    // -f is offered only where it would replace the output.
    {"OutputIsADirectoryWithoutForce",
     {"subdir", "k.img"},
     1,
     "delta-package: {D}/subdir: a directory, not a regular file\n"},
    // A symbolic link to what is not a regular file is refused as its
    // target would be, -f or not: -f would replace the link itself.
    {"OutputLinksToADevice",
     {"-f", "null-link", "k.img"},
     1,
     "delta-package: {D}/null-link: a symbolic link to a character device, not a regular file\n"},
    {"OutputLinksToADeviceWithoutForce",
     {"null-link", "k.img"},
     1,
     "delta-package: {D}/null-link: a symbolic link to a character device, not a regular file\n"},
    {"OutputLinksToAFifo",
     {"-f", "fifo-link", "k.img"},
     1,
     "delta-package: {D}/fifo-link: a symbolic link to a FIFO, not a regular file\n"},
    // A link to nothing stands for no file: -f replaces the link.
    {"ForceReplacesALinkToNothing", {"-f", "dangling", "k.img"}, 0, "", "dangling", {"k.img"}},
    {"MissingInput",
     {"new.pkg", "k.img", "missing.img"},
     1,
     "delta-package: {D}/missing.img: No such file or directory\n"},
    {"InputIsADirectory",
     {"new.pkg", "subdir"},
     1,
     "delta-package: {D}/subdir: a directory, not a regular file\n"},
    // The folder that refuses the new file is named.
    {"MissingOutputFolder",
     {"none/new.pkg", "k.img"},
     1,
     "delta-package: {D}/none: No such file or directory\n"},
    // -f takes every name that a plain run takes.
    {"LongestName", {kLongestName, "k.img"}, 0, "", kLongestName, {"k.img"}},
    {"ForceLongestName", {"-f", kLongestName, "k.img"}, 0, "", kLongestName, {"k.img"}},
    // What a run killed between its two names left, a whole package, goes
    // with the next run of -f on that OUTPUT.
    {"ForceRemovesAKilledRunsTemporary",
     {"-f", "old.pkg", "s.img"},
     0,
     "",
     "old.pkg",
     {"s.img"},
     {{replace_temporary("old.pkg"), "a killed run's package"}}},
};

class CreateTable : public ::testing::TestWithParam<create_case> {
 protected:
  void SetUp() override {
    folder_ = fresh_folder("create");
    make_files(folder_, kCreateFolder);
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string folder_;
};

// Runs the case with `run` and checks what it did to the folder.
void expect_case_outcome(const create_case& c, const std::string& folder_,
                         const std::function<run_result(const std::vector<std::string>&)>& run) {
  make_files(folder_, c.gone);
  std::vector<std::string> args = {"create"};
  for (const std::string& arg : c.args) {
    args.push_back(arg.starts_with("-") ? arg : folder_ + "/" + arg);
  }

  run_result r = run(args);

  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, substitute(c.err, "{D}", folder_));
  files want = kCreateFolder;
  if (c.output.empty()) {
    EXPECT_EQ(r.out, "");
  } else {
    EXPECT_TRUE(r.out.starts_with(folder_ + "/" + c.output + ": data_offset 0, ")) << r.out;
    package_spec spec;
    for (size_t i = 0; i < 4; ++i) {
      if (!c.segments[i].empty()) spec.segments[i] = kCreateFolder.at(c.segments[i]);
    }
    // create leaves the bytes that are not interpreted zero.
    std::string bytes = package_bytes(spec);
    bytes.replace(4, 8, 8, '\0');
    bytes.replace(32, 4, 4, '\0');
    want[c.output] = bytes;
  }
  EXPECT_EQ(dir_files(folder_), want) << "only the output may change, and no temporary is left";
}

TEST_P(CreateTable, WritesOnlyItsOutput) {
  expect_case_outcome(GetParam(), folder_, run_package_tool);
}

// Where no unnamed file can be linked in (here: no /proc, in a mount
// namespace of the run's own), the output is a named temporary file beside
// OUTPUT, and every case ends the same.
TEST_P(CreateTable, WritesOnlyItsOutputThroughANamedTemporary) {
  if (geteuid() != 0 || !launcher().empty() || access("/usr/bin/unshare", X_OK) != 0) {
    GTEST_SKIP() << "needs root, a native build and unshare";
  }
  if (kSanitized) GTEST_SKIP() << "the sanitizers' runtime needs /proc";
  expect_case_outcome(GetParam(), folder_, [](const std::vector<std::string>& args) {
    std::vector<std::string> line = {"--mount",
                                     "--propagation",
                                     "private",
                                     "/bin/sh",
                                     "-c",
                                     "mount -t tmpfs none /proc && exec \"$0\" \"$@\"",
                                     FOTA_PACKAGE_TOOL_EXE};
    line.insert(line.end(), args.begin(), args.end());
    return run_host("/usr/bin/unshare", line);
  });
}

INSTANTIATE_TEST_SUITE_P(Outputs, CreateTable, ::testing::ValuesIn(kCreateCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The package every extract case writes: no platform segment.
package_spec extract_package() {
  package_spec spec;
  spec.segments = {pattern(10, 40), "", pattern(12, 41), pattern(13, 42)};
  return spec;
}

// The directory after a complete extract of extract_package(), with
// `others` beside what a staging run leaves: the delta files, the empty
// placeholders and the initial record.
files extracted(files others) {
  package_spec spec = extract_package();
  others["delta.zImage"] = spec.segments[0];
  others["delta.Sbl"] = spec.segments[2];
  others["delta.modem"] = spec.segments[3];
  for (const char* name : {"fota_Sbl", "fota_zImage", "fota_modem"}) others[name] = "";
  others["fota.status"] = initial_status_record();
  return others;
}

struct extract_case {
  const char* name;
  files before;  // the directory before, as dir_files() shows it
  int status;
  std::string err;  // "{D}" stands for the directory
  files after;
};

void PrintTo(const extract_case& c, std::ostream* os) { *os << c.name; }

// What an earlier extract of another package left.
const files kEarlier = {{"delta.zImage", "earlier"},
                        {"delta.platform", "earlier"},
                        {"delta.Sbl", "earlier"},
                        {"delta.modem", "earlier"},
                        {"notes.txt", "not the tool's"}};

files with(files base, const files& changes) {
  for (const auto& [name, bytes] : changes) base[name] = bytes;
  return base;
}

const extract_case kExtractCases[] = {
    // What an interrupted extract leaves: the rerun just works.
    {"LeftoverTemporary", with(kEarlier, {{"delta.zImage.tmp", "part of a copy"}}), 0, "",
     extracted({{"notes.txt", "not the tool's"}})},
    {"LeftoverTemporaryOfEveryName",
     with(kEarlier, {{"delta.zImage.tmp", "a"},
                     {"delta.platform.tmp", "b"},
                     {"delta.Sbl.tmp", "c"},
                     {"delta.modem.tmp", "d"}}),
     0, "", extracted({{"notes.txt", "not the tool's"}})},
    // Anything under one of its names that it could not clear or write
    // (a directory, a FIFO) refuses the extract before it changes anything,
    // the name of an empty segment's delta file included.
    {"DirectoryAtADeltaFile",
     with(kEarlier, {{"delta.Sbl", "<dir>"}, {"fota.status", initial_status_record()}}), 1,
     "delta-package: {D}/delta.Sbl: a directory, not a regular file\n",
     with(kEarlier, {{"delta.Sbl", "<dir>"}, {"fota.status", initial_status_record()}})},
    {"DirectoryAtAnEmptySegmentsDeltaFile", with(kEarlier, {{"delta.platform", "<dir>"}}), 1,
     "delta-package: {D}/delta.platform: a directory, not a regular file\n",
     with(kEarlier, {{"delta.platform", "<dir>"}})},
    {"DirectoryUnderATemporaryName", with(kEarlier, {{"delta.modem.tmp", "<dir>"}}), 1,
     "delta-package: {D}/delta.modem.tmp: a directory, not a regular file\n",
     with(kEarlier, {{"delta.modem.tmp", "<dir>"}})},
    {"DirectoryAtAPlaceholder", with(kEarlier, {{"fota_zImage", "<dir>"}}), 1,
     "delta-package: {D}/fota_zImage: a directory, not a regular file\n",
     with(kEarlier, {{"fota_zImage", "<dir>"}})},
    {"DirectoryAtTheRecord", with(kEarlier, {{"fota.status", "<dir>"}}), 1,
     "delta-package: {D}/fota.status: a directory, not a regular file\n",
     with(kEarlier, {{"fota.status", "<dir>"}})},
    // A link at the record is taken away itself, as at every other name:
    // what it points to stays.
    {"LinkAtTheRecord", with(kEarlier, {{"fota.status", "<link to notes.txt>"}}), 0, "",
     extracted({{"notes.txt", "not the tool's"}})},
    {"FifoAtADeltaFile", with(kEarlier, {{"delta.platform", "<fifo>"}}), 1,
     "delta-package: {D}/delta.platform: a FIFO, not a regular file\n",
     with(kEarlier, {{"delta.platform", "<fifo>"}})},
    // An earlier run's images in the placeholders and its record are
    // replaced by what a staging run leaves.
    {"EarlierUpdateUnderWay",
     with(kEarlier, {{"fota_Sbl", "image"}, {"fota_zImage", "image"}, {"fota.status", "FOTA\x07"}}),
     0, "", extracted({{"notes.txt", "not the tool's"}})},
    // Links under those names are removed themselves; what they point to
    // stays.
    {"LinksAreRemovedNotFollowed",
     {{"delta.modem", "<link to notes.txt>"},
      {"delta.platform", "<link to notes.txt>"},
      {"delta.Sbl.tmp", "<link to notes.txt>"},
      {"notes.txt", "not the tool's"}},
     0,
     "",
     extracted({{"notes.txt", "not the tool's"}})},
};

class ExtractTable : public ::testing::TestWithParam<extract_case> {
 protected:
  void SetUp() override {
    dir_ = fresh_folder("extracted");
    package_ = write_package(package_bytes(extract_package()));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Starts an extract into the folder while `held` holds a lock it needs,
  // checks that it waits and writes nothing meanwhile, then releases the
  // lock. Returns what the extract did.
  run_result extract_waiting_for(unique_fd* held, const char* lock) {
    background_run waiting =
        start_background(FOTA_PACKAGE_TOOL_EXE, {"extract", package_, dir_}, "waiting-extract");
    bool ended = wait_while_running(
        waiting, [] { return false; }, std::chrono::seconds(1));
    ended = ended || has_ended(waiting);
    EXPECT_FALSE(ended) << "the extract did not wait for " << lock;
    EXPECT_EQ(dir_files(dir_), files{}) << "the waiting extract wrote";
    held->reset();
    return finish(waiting);
  }

  std::string dir_;
  std::string package_;
};

TEST_P(ExtractTable, LeavesOnlyThisPackage) {
  const extract_case& c = GetParam();
  make_files(dir_, c.before);

  run_result r = run_package_tool({"extract", package_, dir_});

  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, substitute(c.err, "{D}", dir_));
  EXPECT_EQ(r.out.empty(), c.status != 0) << r.out;
  EXPECT_EQ(dir_files(dir_), c.after);
}

INSTANTIATE_TEST_SUITE_P(Directories, ExtractTable, ::testing::ValuesIn(kExtractCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A folder named through a symbolic link is the link's target, as cp and
// tar take a folder named on their command line; the link stays a link.
TEST_F(ExtractTable, FolderNamedThroughASymbolicLink) {
  std::string link = scratch_dir() + "/extracted-link";
  fs::remove(link);
  fs::create_directory_symlink(dir_, link);

  run_result r = run_package_tool({"extract", package_, link});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(exists(dir_ + "/delta.zImage"));
  EXPECT_EQ(run_package_tool({"verify", package_, link}).status, 0);
  fs::remove(link);
}

// extract never writes its own input: a package that is one of the files
// extracting would empty, remove or replace is refused, and stays whole.
TEST_F(ExtractTable, RefusesAPackageThatIsOneOfItsOutputs) {
  for (const char* name :
       {"delta.modem", "delta.Sbl.tmp", "fota.status", "fota_zImage", "fota.lock"}) {
    SCOPED_TRACE(name);
    std::string package = dir_ + "/" + name;
    std::string bytes = package_bytes(extract_package());
    write_file(package, bytes);
    std::string link = scratch_dir() + "/same-package.pkg";
    fs::remove(link);
    fs::create_hard_link(package, link);

    for (const std::string& given : {package, link}) {
      run_result r = run_package_tool({"extract", given, dir_});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "delta-package: " + package + ": same file as the input " + given + "\n");
      EXPECT_TRUE(read_file(package) == bytes) << "the package was written";
      EXPECT_EQ(file_mode(package), 0644u) << "the package was changed";
      EXPECT_EQ(exists(dir_ + "/fota.lock"), std::string(name) == "fota.lock")
          << "a refused extract touched its folder";
    }
    fs::remove(package);
    fs::remove(link);
  }
}

// All or nothing: a step that fails once the extract has changed its folder
// (here a placeholder that cannot be emptied) takes back the delta files it
// made, and leaves the earlier record empty.
TEST_F(ExtractTable, FailureAfterTheCopyTakesTheDeltaFilesBack) {
  make_files(dir_, with(kEarlier, {{"fota_zImage", "an image"}, {"fota.status", "FOTA\x07"}}));
  std::string image = dir_ + "/fota_zImage";
  if (set_immutable(image, true) != 0) {
    GTEST_SKIP() << "no immutable files here: " << std::strerror(errno);
  }
  run_result r = run_package_tool({"extract", package_, dir_});
  set_immutable(image, false);

  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "delta-package: " + image + ": Operation not permitted\n");
  EXPECT_EQ(dir_files(dir_), (files{{"fota_Sbl", ""},
                                    {"fota_zImage", "an image"},
                                    {"fota.status", ""},
                                    {"notes.txt", "not the tool's"}}));
}

// All or nothing at every forced write-out: whichever fsync fails, a
// file's or the folder's, the record's and the folder's last one after it
// included, the extract fails with one line naming the folder or the file
// and leaves none of its delta files (an earlier one only where it stopped
// before their removal), no temporary file and no record that stands for
// anything.
TEST_F(ExtractTable, FailedSyncAtAnyStepLeavesNoDeltaFileAndNoRecord) {
  int failed = 0;
  for (int nth = 1; nth <= 64; ++nth) {
    SCOPED_TRACE(nth);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    make_files(dir_, with(kEarlier, {{"fota.status", "FOTA\x07"}}));

    run_result r = run_package_tool_with_faults("fsync * " + std::to_string(nth) + " 5",
                                                {"extract", package_, dir_});

    if (r.err.find("fault plan not reached") != std::string::npos) {
      EXPECT_EQ(r.status, 0) << r.err;
      break;
    }
    ++failed;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err == "delta-package: " + dir_ + ": Input/output error\n" ||
                (r.err.starts_with("delta-package: " + dir_ + "/") &&
                 !r.err.starts_with("delta-package: " + dir_ + "/.") &&
                 r.err.ends_with(": Input/output error\n") &&
                 std::count(r.err.begin(), r.err.end(), '\n') == 1))
        << r.err;
    for (const auto& [name, bytes] : dir_files(dir_)) {
      if (name.starts_with("delta.")) {
        EXPECT_EQ(bytes, "earlier") << name << " was left";
      }
      EXPECT_FALSE(name.ends_with(".tmp")) << name << " was left";
      if (name == "fota.status") {
        EXPECT_EQ(bytes, "") << "the record stands for something";
      }
    }
  }
  ASSERT_GT(failed, 0) << "no fsync was made";

  // The folder's last sync failing, and the take-back's two after it (the
  // record emptied, the folder): still the one line of the first.
  fs::remove_all(dir_);
  fs::create_directory(dir_);
  make_files(dir_, with(kEarlier, {{"fota.status", "FOTA\x07"}}));
  std::string plan;
  for (int nth = failed; nth <= failed + 2; ++nth) {
    plan += (plan.empty() ? "" : ";") + std::string("fsync * ") + std::to_string(nth) + " 5";
  }
  run_result r = run_package_tool_with_faults(plan, {"extract", package_, dir_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "delta-package: " + dir_ + ": Input/output error\n");
}

// One extract into a folder at a time: a second one waits for the lock that
// the first holds on the folder itself, then runs in full.
TEST_F(ExtractTable, WaitsForTheFoldersLock) {
  unique_fd held(open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held.ok() && flock(held.get(), LOCK_EX) == 0) << std::strerror(errno);

  run_result r = extract_waiting_for(&held, "the folder's lock");

  EXPECT_EQ(r.status, 0) << r.err;
  // Not silently: one line says what it waits for.
  EXPECT_EQ(r.err, "delta-package: " + dir_ +
                       ": waiting for the lock on the folder (another extract into it, or a "
                       "program holding it)\n");
  EXPECT_EQ(dir_files(dir_), extracted({}));
}

// Nor does an extract run beside a staging run in the same folder: it also
// waits for the lock that a staging run holds on an existing fota.lock, and
// leaves that file as it was.
TEST_F(ExtractTable, WaitsForAStagingRunsLock) {
  std::string lock = dir_ + "/fota.lock";
  unique_fd held(open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(held.ok() && flock(held.get(), LOCK_EX) == 0) << std::strerror(errno);

  run_result r = extract_waiting_for(&held, "the staging run's lock");

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "delta-package: " + lock +
                       ": waiting for the staging runs' lock (fota-stage or fota-status at work "
                       "in the folder, or a program holding it)\n");
  EXPECT_EQ(dir_files(dir_), extracted({}));
  EXPECT_EQ(file_mode(lock), 0600u) << "the lock file was changed";
}

// A build user who may not open root's fota.lock cannot take the staging
// runs' lock: the extract is refused before anything changes, with the way
// out.
TEST_F(ExtractTable, StagingLockThatCannotBeTakenRefuses) {
  if (geteuid() != 0 || !can_drop_file_access()) GTEST_SKIP() << "needs root and setpriv";
  std::string lock = dir_ + "/fota.lock";
  write_file(lock, "");
  ASSERT_EQ(chmod(lock.c_str(), 0600), 0) << std::strerror(errno);
  ASSERT_EQ(chown(dir_.c_str(), 65534, 65534), 0) << std::strerror(errno);
  std::vector<std::string> args = {"--reuid=65534", "--regid=65534", "--clear-groups"};
  if (!launcher().empty()) args.push_back(launcher());
  args.insert(args.end(), {FOTA_PACKAGE_TOOL_EXE, "extract", package_, dir_});
  run_result r = run_host("/usr/bin/setpriv", args);

  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "delta-package: " + lock +
                       ": Permission denied, so this user cannot take the staging runs' lock; "
                       "extract as root, or remove it when no staging run is under way\n");
  EXPECT_EQ(dir_files(dir_), files{});
}

// The folder an extract leaves is what a phone accepts: made by a build
// user and pushed into the staging directory with its owner kept
// (cp -a), it verifies as staged, fota-stage stages a package there again and
// fota-status removes the work files. It holds what a staging run leaves and
// nothing else.
TEST_F(ExtractTable, FolderPushedWithItsOwnerIsStagedAgain) {
  if (geteuid() != 0 || !can_drop_file_access()) GTEST_SKIP() << "needs root and setpriv";
  reset_root();
  test_package p = make_package("pushed.pkg", {1000, 2000, 3000, 4000}, 160);
  ASSERT_EQ(chown(dir_.c_str(), 65534, 65534), 0) << std::strerror(errno);
  std::vector<std::string> args = {"--reuid=65534", "--regid=65534", "--clear-groups"};
  if (!launcher().empty()) args.push_back(launcher());
  args.insert(args.end(), {FOTA_PACKAGE_TOOL_EXE, "extract", p.path, dir_});
  run_result r = run_host("/usr/bin/setpriv", args);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, kEveryStagedFile);
  ASSERT_EQ(run_host("/bin/cp", {"-a", dir_ + "/.", kFota + "/"}).status, 0);
  write_file(kDmConfig, "config");

  EXPECT_EQ(run_package_tool({"verify", p.path, kFota}).status, 0);
  expect_clean_run(run_stage({p.path}), p);
  r = run_status({"remove", "all"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "remove: 0\n");
  EXPECT_EQ(r.err, "");
}

// A folder copied by hard links (cp -al) shares every file with its copy:
// extracting into it again replaces what it holds under its own names and
// leaves the copy as it was.
TEST_F(ExtractTable, RerunAfterACopyByHardLinksLeavesTheCopy) {
  ASSERT_EQ(run_package_tool({"extract", package_, dir_}).status, 0);
  std::string copy = dir_ + ".bak";
  fs::remove_all(copy);
  ASSERT_EQ(run_host("/bin/cp", {"-al", dir_, copy}).status, 0);
  test_package other = make_package("other.pkg", {5, 6, 7, 8}, 161);

  run_result r = run_package_tool({"extract", other.path, dir_});

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(run_package_tool({"verify", other.path, dir_}).status, 0);
  EXPECT_EQ(dir_files(copy), extracted({}));
  fs::remove_all(copy);
}

// Two extracts of different packages into one folder at once: each runs in
// full, one after the other, and the folder holds one package, whole.
TEST_F(ExtractTable, ConcurrentExtractsNeverMix) {
  test_package a = make_package("a.pkg", {2 << 20, 1 << 20, 70000, 1 << 20}, 150);
  test_package b = make_package("b.pkg", {1 << 20, 2 << 20, 90000, 1 << 20}, 151);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const test_package& first = round % 2 ? b : a;
    const test_package& second = round % 2 ? a : b;
    background_run one =
        start_background(FOTA_PACKAGE_TOOL_EXE, {"extract", first.path, dir_}, "first");
    background_run two =
        start_background(FOTA_PACKAGE_TOOL_EXE, {"extract", second.path, dir_}, "second");
    EXPECT_EQ(finish(one).status, 0);
    EXPECT_EQ(finish(two).status, 0);
    int as_a = run_package_tool({"verify", a.path, dir_}).status;
    int as_b = run_package_tool({"verify", b.path, dir_}).status;
    EXPECT_TRUE((as_a == 0) != (as_b == 0)) << "verify: a " << as_a << ", b " << as_b;
  }
}

class PackageToolDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_root();
    disk_ = scratch_dir() + "/small-disk";
    fs::create_directories(disk_);
  }
  void TearDown() override { fs::remove_all(scratch_dir()); }

  std::string disk_;
};

// A disk that fills up while the package is written: the earlier file under
// OUTPUT's name stays as it was and no temporary file is left.
TEST_F(PackageToolDisk, CreateOnAFullDiskKeepsTheEarlierOutput) {
  std::string kernel = scratch_dir() + "/kernel.img";
  write_file(kernel, pattern(3 << 20, 30));
  scoped_mount disk("fota-test", disk_, "tmpfs", 0, "size=2m,mode=0755");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system: " << disk.error();
  write_file(disk_ + "/out.pkg", "earlier");

  run_result r = run_package_tool({"create", "-f", disk_ + "/out.pkg", kernel});

  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "delta-package: " + disk_ + "/out.pkg: No space left on device\n");
  EXPECT_EQ(dir_files(disk_), (files{{"out.pkg", "earlier"}}));
}

// A package too large for the disk: one line naming the delta file and the
// reason, nothing on standard output, and no delta file left; the
// placeholders were emptied before the copy, as a staging run empties them.
TEST_F(PackageToolDisk, ExtractOnAFullDiskLeavesNoDeltaFile) {
  package_spec spec;
  spec.segments = {pattern(1 << 20, 31), pattern(3 << 20, 32), pattern(10, 33), ""};
  std::string package = write_package(package_bytes(spec));
  scoped_mount disk("fota-test", disk_, "tmpfs", 0, "size=2m,mode=0755");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system: " << disk.error();
  make_files(disk_, kEarlier);

  run_result r = run_package_tool({"extract", package, disk_});

  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "delta-package: " + disk_ + "/delta.platform: No space left on device\n");
  EXPECT_EQ(dir_files(disk_), (files{{"fota_Sbl", ""},
                                     {"fota_modem", ""},
                                     {"fota_zImage", ""},
                                     {"notes.txt", "not the tool's"}}));
}

// A folder whose placeholders hold images, on a disk with room for the
// package only once they are empty: extract empties them before the copy,
// where fota-stage does, and both stage the package whole.
TEST_F(PackageToolDisk, ExtractFreesThePlaceholdersBeforeTheCopyAsStagingDoes) {
  package_spec spec;
  spec.segments = {pattern(5 << 20, 34), pattern(1 << 20, 35), "", ""};
  std::string package = write_package(package_bytes(spec));
  for (const std::string& dir : {disk_, kFota}) {
    SCOPED_TRACE(dir);
    scoped_mount disk("fota-test", dir, "tmpfs", 0, "size=8m,mode=0755");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system: " << disk.error();
    for (const char* name : placeholder_names) write_file(dir + "/" + name, pattern(2 << 20, 36));

    run_result r =
        dir == kFota ? run_stage({package}) : run_package_tool({"extract", package, dir});

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(dir + "/delta.zImage") == spec.segments[0]);
    EXPECT_TRUE(read_file(dir + "/delta.platform") == spec.segments[1]);
    EXPECT_EQ(read_file(dir + "/" + status_record_name), initial_status_record());
    for (const char* name : placeholder_names) EXPECT_EQ(read_file(dir + "/" + name), "") << name;
  }
}

// The tool as a shell command line names it: itself, or through the emulator.
std::string tool_command() {
  return (launcher().empty() ? "" : launcher() + " ") + FOTA_PACKAGE_TOOL_EXE;
}

struct pipeline_case {
  const char* name;
  int packages;
  std::string folder;  // the packages' folder under the test's own ("" for it), made first
  std::string infix;   // in each package's name, behind its number
  std::string xargs;   // xargs's options besides -0
  std::string reader;  // the command that reads the pipe
  int rounds;
};

void PrintTo(const pipeline_case& c, std::ostream* os) { *os << c.name; }

// 240 control bytes, each 6 bytes of JSON (\u0001).
const std::string kControlBytes(240, '\x01');

const pipeline_case kPipelineCases[] = {
    // Names with spaces, quotes, a newline and a byte that is not UTF-8,
    // as a release's paths are; the objects fit in one atomic pipe write.
    {"ShortLines", 400, "", " \"quoted\" 'and' \\ new\nline \xff" + std::string(60, 'x'),
     "-P 4 -n 25", "cat", 3},
    // Objects of more than 5000 bytes, longer than a pipe takes in one
    // piece, from eight runs at a time into a slow reader (sh's read takes
    // a byte at a time): the pipe stays full, so each write goes out in
    // pieces as room appears.
    {"LongLinesSlowReader", 60, kControlBytes + "/" + kControlBytes + "/" + kControlBytes,
     " " + kControlBytes, "-P 8 -n 2", "while IFS= read -r l; do printf '%s\\n' \"$l\"; done", 1},
};

class ParallelPipeline : public ::testing::TestWithParam<pipeline_case> {};

// Parallel runs under xargs -P share one pipe: each object must reach it
// whole, so every line parses and each package has exactly one.
TEST_P(ParallelPipeline, InfoKeepsEveryObjectWhole) {
  const pipeline_case& c = GetParam();
  std::string dir = fresh_folder("parallel");
  std::string folder = c.folder.empty() ? dir : dir + "/" + c.folder;
  fs::create_directories(folder);
  package_spec spec;
  spec.segments = {pattern(10, 60), "", pattern(3, 61), pattern(7, 62)};
  std::string bytes = package_bytes(spec);
  std::set<std::string> want;
  for (int i = 0; i < c.packages; ++i) {
    std::string name = "release " + std::to_string(i) + c.infix + ".pkg";
    write_file(folder + "/" + name, bytes);
    // JSON carries the byte that is not UTF-8 as U+0000 and its hex digits.
    want.insert(substitute(folder + "/" + name, "\xff", std::string(1, '\0') + "ff"));
  }
  const std::string glob = c.folder.empty() ? "*.pkg" : "*/*/*/*.pkg";
  const std::string line = "cd \"$1\" && printf '%s\\0' " + glob + " | xargs -0 " + c.xargs + " " +
                           tool_command() + " info --json | " + c.reader;
  for (int round = 0; round < c.rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    run_result r = run_host("/bin/sh", {"-c", line, "sh", dir});
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> got;
    int lines = 0;
    size_t shortest = SIZE_MAX;
    std::istringstream stream(r.out);
    for (std::string text; std::getline(stream, text); ++lines) {
      nlohmann::json object = nlohmann::json::parse(text, nullptr, false);
      ASSERT_TRUE(object.is_object()) << "line " << lines << " is cut: " << text.substr(0, 300);
      got.insert(dir + "/" + object["package"].get<std::string>());
      shortest = std::min(shortest, text.size());
    }
    EXPECT_EQ(lines, c.packages);
    EXPECT_EQ(got, want);
    if (c.folder.empty()) {
      EXPECT_LT(shortest, 4096u);
    } else {
      EXPECT_GT(shortest, 5000u);
    }
  }
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Lines, ParallelPipeline, ::testing::ValuesIn(kPipelineCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A record lock that another program holds on the file a run writes its
// lines to never holds the run up: the lines are written all the same,
// whole. The lock is a real one, held by a child process until it is
// killed; a run that waited on it would end in timeout's 124.
TEST(ForeignLock, RunWritingIntoALockedFileEnds) {
  std::string dir = fresh_folder("foreign-lock");
  std::string package = dir + "/p1.pkg";
  write_file(package, package_bytes(extract_package()));
  std::string listing = run_package_tool({"info", package}).out;
  std::string missing = dir + "/missing.pkg";
  std::string log = dir + "/locked.log";
  struct redirection_case {
    std::string redirection;  // of the run's stream into the log, which holds "earlier\n"
    std::string package;
    int status;
    std::string log;  // what the log then holds
  };
  const redirection_case cases[] = {
      {">>\"$1\"", package, 0, "earlier\n" + listing},
      // Opened without O_APPEND: written from its start.
      {"1<>\"$1\"", package, 0, listing},
      {"2>>\"$1\"", missing, 1,
       "earlier\ndelta-package: " + missing + ": No such file or directory\n"},
  };
  for (const redirection_case& c : cases) {
    SCOPED_TRACE(c.redirection);
    write_file(log, "earlier\n");
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0) << std::strerror(errno);
    pid_t holder = fork();
    ASSERT_GE(holder, 0) << std::strerror(errno);
    if (holder == 0) {
      int fd = open(log.c_str(), O_RDWR | O_CLOEXEC);
      struct flock lock = {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      if (fd < 0 || fcntl(fd, F_SETLK, &lock) != 0) _exit(1);
      if (write(ready[1], "x", 1) != 1) _exit(1);
      for (;;) pause();
    }
    close(ready[1]);
    char byte;
    ssize_t got = read(ready[0], &byte, 1);
    close(ready[0]);
    ASSERT_EQ(got, 1) << "the child took no lock";
    std::string line = "exec timeout 20 " + tool_command() + " info \"$2\" " + c.redirection;

    run_result r = run_host("/bin/sh", {"-c", line, "sh", log, c.package});
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);

    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(read_file(log), c.log);
  }
  fs::remove_all(dir);
}

struct full_output_case {
  const char* name;
  bool status_tool;               // fota-status rather than delta-package
  std::vector<std::string> args;  // {P} a complete package, {S} the staging directory, {F} a folder
  int status;
  std::string err_before = "";  // what standard error holds before the write error
};

void PrintTo(const full_output_case& c, std::ostream* os) { *os << c.name; }

const full_output_case kFullOutputCases[] = {
    {"InfoText", false, {"info", "{P}"}, 1},
    {"InfoJson", false, {"info", "--json", "{P}"}, 1},
    {"Extract", false, {"extract", "{P}", "{F}"}, 1},
    {"Create", false, {"create", "{F}/new.pkg", "{P}"}, 1},
    // A verdict that did not reach its reader could not be told: as cmp's trouble.
    {"VerifyText", false, {"verify", "{P}", "{S}"}, 2},
    {"VerifyJson", false, {"verify", "--json", "{P}", "{S}"}, 2},
    {"Help", false, {"--help"}, 1},
    {"CommandHelp", false, {"info", "--help"}, 1},
    {"VerifyHelp", false, {"verify", "--help"}, 2},
    {"Version", false, {"--version"}, 1},
    {"StatusRead", true, {"read"}, 1, "Open {R}\n"},
    {"StatusRemove", true, {"remove", "dm-config"}, 1},
    {"StatusHelp", true, {"--help"}, 1},
};

class FullOutput : public ::testing::TestWithParam<full_output_case> {
 protected:
  void SetUp() override {
    reset_root();
    package_spec spec;
    spec.segments = {pattern(100, 63), "", pattern(10, 64), pattern(20, 65)};
    package_ = write_package(package_bytes(spec));
    ASSERT_EQ(run_stage({package_}).status, 0);
    write_file(kDmConfig, "config");
    folder_ = fresh_folder("full");
  }
  void TearDown() override { fs::remove_all(folder_); }

  // The case's arguments, with `folder` for {F}.
  std::vector<std::string> case_args(const std::string& folder) const {
    std::vector<std::string> args;
    for (std::string arg : GetParam().args) {
      arg = substitute(arg, "{P}", package_);
      arg = substitute(arg, "{S}", kFota);
      args.push_back(substitute(arg, "{F}", folder));
    }
    return args;
  }

  std::string package_;
  std::string folder_;
};

// A report that cannot be written fails the command with one line, as a
// failed step does; nothing may pass for success with its report lost.
TEST_P(FullOutput, WriteErrorFailsTheCommand) {
  const full_output_case& c = GetParam();
  std::vector<std::string> args = case_args(folder_);
  std::string tool = c.status_tool ? "fota-status" : "delta-package";

  run_result r =
      run_with_output("/dev/full", c.status_tool ? kStatusExe : FOTA_PACKAGE_TOOL_EXE, args);

  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, substitute(c.err_before, "{R}", kStatus) + tool +
                       ": write error: No space left on device\n");
}

INSTANTIATE_TEST_SUITE_P(DevFull, FullOutput, ::testing::ValuesIn(kFullOutputCases),
                         [](const auto& info) { return std::string(info.param.name); });

class ClosedStreams : public FullOutput {};

// Runs `exe` with standard input, output and error closed; returns its
// exit status.
int run_with_closed_streams(const std::string& exe, const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addclose(&actions, fd);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = spawn(exe, args, &actions);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Started with standard input, output and error closed (`<&- >&- 2>&-`),
// each command succeeds as it does with them open, and the files it writes
// hold the same bytes: no file it opens takes a standard stream's number and
// receives its lines.
TEST_P(ClosedStreams, NoFileTakesTheirNumbers) {
  if (!launcher().empty()) GTEST_SKIP() << "the emulator's own files take the closed numbers";
  std::string open_folder = fresh_folder("streams-open");
  auto staged = dir_files(kFota);

  int status = run_with_closed_streams(FOTA_PACKAGE_TOOL_EXE, case_args(folder_));
  files closed_files = dir_files(folder_);
  EXPECT_EQ(dir_files(kFota), staged);
  run_result open_run = run_package_tool(case_args(open_folder));

  EXPECT_EQ(status, 0);
  EXPECT_EQ(open_run.status, 0) << open_run.err;
  EXPECT_EQ(closed_files, dir_files(open_folder));
  fs::remove_all(open_folder);
}

// The cases of delta-package.
std::vector<full_output_case> package_tool_cases() {
  std::vector<full_output_case> cases;
  for (const full_output_case& c : kFullOutputCases) {
    if (!c.status_tool) cases.push_back(c);
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Commands, ClosedStreams, ::testing::ValuesIn(package_tool_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

class CreateRun : public ::testing::Test {
 protected:
  void SetUp() override { folder_ = fresh_folder("create-run"); }
  void TearDown() override { fs::remove_all(scratch_dir()); }

  // The entries of the folder that are not `inputs`.
  std::vector<std::string> left_beside(const std::set<std::string>& inputs) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      std::string name = entry.path().filename().string();
      if (inputs.count(name) == 0) names.push_back(name);
    }
    return names;
  }

  std::string folder_;
};

// Two runs without -f on one OUTPUT: the name goes to exactly one of them,
// which the other must not replace unasked.
TEST_F(CreateRun, TwoRunsWithoutForceOneWins) {
  std::string a = folder_ + "/a.img";
  std::string b = folder_ + "/b.img";
  write_file(a, pattern(32 << 20, 66));
  write_file(b, pattern(32 << 20, 67));
  std::string output = folder_ + "/out.pkg";

  background_run first = start_background(FOTA_PACKAGE_TOOL_EXE, {"create", output, a}, "first");
  background_run second = start_background(FOTA_PACKAGE_TOOL_EXE, {"create", output, b}, "second");
  run_result results[2] = {finish(first), finish(second)};

  int winners = 0;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "first" : "second");
    if (results[i].status == 0) {
      ++winners;
      package_spec spec;
      spec.segments[0] = read_file(i == 0 ? a : b);
      std::string bytes = package_bytes(spec);
      bytes.replace(4, 8, 8, '\0');
      bytes.replace(32, 4, 4, '\0');
      EXPECT_TRUE(read_file(output) == bytes) << "OUTPUT holds the winner's package";
    } else {
      EXPECT_EQ(results[i].status, 1);
      EXPECT_EQ(results[i].err, "delta-package: " + output + ": already exists; -f replaces it\n");
    }
  }
  EXPECT_EQ(winners, 1);
  EXPECT_EQ(left_beside({"a.img", "b.img"}), std::vector<std::string>{"out.pkg"});
}

// Runs of -f at once on one OUTPUT each succeed, and it holds the whole
// package of one of them; none leaves a temporary name behind.
TEST_F(CreateRun, RunsWithForceAtOnceEachSucceed) {
  std::string images[2] = {folder_ + "/a.img", folder_ + "/b.img"};
  std::string packages[2];
  for (int i = 0; i < 2; ++i) {
    write_file(images[i], pattern(4096, 68 + i));
    package_spec spec;
    spec.segments[0] = read_file(images[i]);
    packages[i] = package_bytes(spec);
    packages[i].replace(4, 8, 8, '\0');
    packages[i].replace(32, 4, 4, '\0');
  }
  std::string output = folder_ + "/out.pkg";
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<background_run> runs;
    for (int i = 0; i < 8; ++i) {
      runs.push_back(start_background(FOTA_PACKAGE_TOOL_EXE,
                                      {"create", "-f", output, images[i % 2]},
                                      "force-" + std::to_string(i)));
    }
    for (const background_run& run : runs) {
      run_result r = finish(run);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
    }
    std::string got = read_file(output);
    EXPECT_TRUE(got == packages[0] || got == packages[1]) << "OUTPUT holds a whole package";
    EXPECT_EQ(left_beside({"a.img", "b.img"}), std::vector<std::string>{"out.pkg"});
  }
}

// A run ended by a signal while it writes leaves no file at all: not its
// OUTPUT, not a temporary one, whether it could clean up or not.
TEST_F(CreateRun, EndedBySignalLeavesNothing) {
  std::string input = folder_ + "/big.img";
  {
    unique_fd fd(open(input.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.ok()) << std::strerror(errno);
    ASSERT_EQ(ftruncate(fd.get(), off_t{3} << 30), 0) << std::strerror(errno);
  }
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
    SCOPED_TRACE(strsignal(signal_number));
    std::string output = folder_ + "/out.pkg";
    background_run run =
        start_background(FOTA_PACKAGE_TOOL_EXE, {"create", output, input}, "create-killed");
    // The run has its output open: a descriptor on a file of the folder
    // other than the input.
    auto writing = [&] {
      std::error_code error;
      for (const auto& fd :
           fs::directory_iterator("/proc/" + std::to_string(run.pid) + "/fd", error)) {
        std::string target = fs::read_symlink(fd.path(), error).string();
        if (target.starts_with(folder_ + "/") && target != input) return true;
      }
      return false;
    };
    ASSERT_TRUE(wait_while_running(run, writing, std::chrono::seconds(20)));
    ASSERT_EQ(kill(run.pid, signal_number), 0);
    run_result r = finish(run);

    EXPECT_EQ(r.status, 128 + signal_number) << r.err;
    EXPECT_EQ(left_beside({"big.img"}), std::vector<std::string>{});
  }
}

// What sits under -f's temporary name and no run leaves there, a FIFO or a
// device, is taken away without being opened: opening it would already act
// on it (a FIFO's waiting writer returns).
TEST_F(CreateRun, ForceNeverOpensAFifoOrDeviceAtItsTemporaryName) {
  std::string input = folder_ + "/s.img";
  write_file(input, pattern(100, 68));
  std::string output = folder_ + "/out.pkg";
  write_file(output, "an earlier package");
  std::string temporary = folder_ + "/" + replace_temporary("out.pkg");
  for (mode_t kind : {S_IFIFO, S_IFCHR}) {
    SCOPED_TRACE(kind == S_IFIFO ? "FIFO" : "device");
    if (mknod(temporary.c_str(), kind | 0600, kind == S_IFCHR ? makedev(1, 3) : 0) != 0) {
      ADD_FAILURE() << temporary << ": " << std::strerror(errno);
      continue;
    }
    unique_fd opens(watch_opens(temporary));
    ASSERT_TRUE(opens.ok()) << temporary << ": " << std::strerror(errno);

    run_result r = run_package_tool({"create", "-f", output, input});

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(saw_open(opens.get())) << "the temporary name was opened";
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary))) << "left at the temporary name";
    EXPECT_EQ(file_size(output), 136u);
    fs::remove(temporary);
  }
}

}  // namespace

namespace {

// The name `create -f` links its package in under beside OUTPUT `name`:
// ".delta-package-HASH.tmp", HASH the 64-bit FNV-1a hash of the name.
std::string replace_temporary_name(const std::string& name) {
  uint64_t hash = 14695981039346656037u;
  for (unsigned char c : name) hash = (hash ^ c) * 1099511628211u;
  char hex[17];
  std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(hash));
  return std::string(".delta-package-") + hex + ".tmp";
}

}  // namespace

// -f never harms what it was not asked to write: an input that sits under
// the name it links the package in under first, and an OUTPUT that is a
// device, are refused before anything is written.
TEST_F(CreateRun, ForceRefusesToWriteOverAnInputOrADevice) {
  std::string output = folder_ + "/out.pkg";
  std::string input = folder_ + "/" + replace_temporary_name("out.pkg");
  write_file(input, pattern(1000, 90));
  run_result r = run_package_tool({"create", "-f", output, input});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "delta-package: " + input + ": same file as the input " + input + "\n");
  EXPECT_TRUE(read_file(input) == pattern(1000, 90)) << "the input was harmed";
  EXPECT_FALSE(exists(output));

  // With -f or without: a device is never offered to -f.
  std::string device = folder_ + "/null";
  ASSERT_EQ(mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << std::strerror(errno);
  for (bool force : {true, false}) {
    std::vector<std::string> args = {"create", device, input};
    if (force) args.insert(args.begin() + 1, "-f");
    r = run_package_tool(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "delta-package: " + device + ": a character device, not a regular file\n");
    struct stat st;
    ASSERT_EQ(lstat(device.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device was replaced";
  }
}

// -f is offered only where it would replace the output, for the user who
// runs create (here nobody, uid 65534): not in a folder that user may not
// write, nor in a sticky folder where the file is another user's; there the
// line says what stands in the way, -f or not.
TEST_F(CreateRun, ForceIsOfferedOnlyWhereItWorks) {
  if (geteuid() != 0 || !can_drop_file_access()) GTEST_SKIP() << "needs root and setpriv";
  std::string input = scratch_dir() + "/kernel.img";
  write_file(input, pattern(1000, 92));
  std::string output = folder_ + "/a.pkg";
  struct row {
    mode_t folder_mode;
    uid_t owner;                // of the existing output
    std::string without_force;  // the line without -f
    std::string with_force;     // the line with -f; "" when it replaces the output
  } rows[] = {
      {0555, 65534, folder_ + ": Permission denied", folder_ + ": Permission denied"},
      {01777, 0,
       output +
           ": already exists: a file owned by uid 0 in a sticky folder, which -f cannot replace",
       output +
           ": already exists: a file owned by uid 0 in a sticky folder, which -f cannot replace"},
      {01777, 65534, output + ": already exists; -f replaces it", ""},
  };
  for (const row& row : rows) {
    for (bool force : {false, true}) {
      SCOPED_TRACE(std::to_string(row.folder_mode) + " " + std::to_string(row.owner) +
                   (force ? " -f" : ""));
      write_file(output, "earlier");
      ASSERT_EQ(chown(output.c_str(), row.owner, row.owner), 0) << std::strerror(errno);
      ASSERT_EQ(chmod(folder_.c_str(), row.folder_mode), 0) << std::strerror(errno);
      std::vector<std::string> args = {"--reuid=65534", "--regid=65534", "--clear-groups"};
      if (!launcher().empty()) args.push_back(launcher());
      args.insert(args.end(), {FOTA_PACKAGE_TOOL_EXE, "create", output, input});
      if (force) args.insert(args.end() - 2, "-f");
      run_result r = run_host("/usr/bin/setpriv", args);
      chmod(folder_.c_str(), 0755);

      const std::string& line = force ? row.with_force : row.without_force;
      EXPECT_EQ(r.status, line.empty() ? 0 : 1);
      EXPECT_EQ(r.err, line.empty() ? "" : "delta-package: " + line + "\n");
      if (!line.empty()) {
        EXPECT_EQ(read_file(output), "earlier") << "the output was replaced";
      }
      EXPECT_EQ(left_beside({"a.pkg"}), std::vector<std::string>{});
    }
  }
}

// A folder that may be written but not read cannot have its entries synced:
// create says so before it writes anything, rather than after the package
// is in place. One that may not be written fails there too.
TEST_F(CreateRun, FolderThatCannotBeSyncedFailsBeforeWriting) {
  if (!can_drop_file_access()) GTEST_SKIP() << "no setpriv to drop root's file access";
  std::string input = scratch_dir() + "/kernel.img";
  write_file(input, pattern(1000, 91));
  // The folder is what refuses, and its line names it: one that may be
  // written but not read, and one that may be read but not written.
  for (mode_t mode : {0333, 0555}) {
    ASSERT_EQ(chmod(folder_.c_str(), mode), 0);
    run_result r =
        run_without_file_access(FOTA_PACKAGE_TOOL_EXE, {"create", folder_ + "/a.pkg", input});
    chmod(folder_.c_str(), 0755);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "delta-package: " + folder_ + ": Permission denied\n");
    EXPECT_EQ(left_beside({}), std::vector<std::string>{});
  }
}

// A reader of the report that goes away fails the command with its one
// line, as a full disk does; it does not end it half way.
TEST_F(CreateRun, ReportIntoABrokenPipeFailsWithItsLine) {
  std::string package = write_package(package_bytes(extract_package()));
  run_result r = run_into_broken_pipe(FOTA_PACKAGE_TOOL_EXE, {"verify", package, folder_});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "delta-package: write error: Broken pipe\n");
}
