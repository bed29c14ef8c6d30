// What the host tool delta-package writes, run as a subprocess: `create`
// never harms a file it was not asked to write and never leaves half a
// package, and `extract` prepares its directory as the phone's staging
// directory is prepared, so that after any failure it holds only whole
// segments of the package just extracted.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace harness;
namespace fs = std::filesystem;

using files = std::map<std::string, std::string>;

struct create_case {
  const char* name;
  std::vector<std::string> args;  // names in the folder; options as they are
  int status;
  std::string err;                           // "{D}" stands for the folder
  std::string output = "";                   // the file that then holds the package; "" for none
  std::array<std::string, 4> segments = {};  // the package's segments, by their file names
};

void PrintTo(const create_case& c, std::ostream* os) { *os << c.name; }

// Lays out `entries` in `dir` as dir_files() shows them.
void make_files(const std::string& dir, const files& entries) {
  for (const auto& [name, bytes] : entries) {
    if (bytes == "<dir>") {
      fs::create_directory(dir + "/" + name);
    } else if (bytes.starts_with("<link to ")) {
      fs::create_symlink(bytes.substr(9, bytes.size() - 10), dir + "/" + name);
    } else {
      write_file(dir + "/" + name, bytes);
    }
  }
}

// The folder every case starts from.
const files kCreateFolder = {
    {"k.img", "kernel bytes"}, {"p.img", "platform"},  {"s.img", "sbl"},
    {"m.img", "modem"},        {"old.pkg", "earlier"}, {"k-link", "<link to k.img>"},
    {"subdir", "<dir>"},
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
     "delta-package: {D}/subdir: Is a directory\n"},
    {"MissingInput",
     {"new.pkg", "k.img", "missing.img"},
     1,
     "delta-package: {D}/missing.img: No such file or directory\n"},
    {"InputIsADirectory",
     {"new.pkg", "subdir"},
     1,
     "delta-package: {D}/subdir: not a regular file\n"},
    {"MissingOutputFolder",
     {"none/new.pkg", "k.img"},
     1,
     "delta-package: {D}/none/new.pkg: No such file or directory\n"},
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

TEST_P(CreateTable, WritesOnlyItsOutput) {
  const create_case& c = GetParam();
  std::vector<std::string> args = {"create"};
  for (const std::string& arg : c.args) {
    args.push_back(arg.starts_with("-") ? arg : folder_ + "/" + arg);
  }

  run_result r = run_package_tool(args);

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

INSTANTIATE_TEST_SUITE_P(Outputs, CreateTable, ::testing::ValuesIn(kCreateCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The package every extract case writes: no platform segment.
package_spec extract_package() {
  package_spec spec;
  spec.segments = {pattern(10, 40), "", pattern(12, 41), pattern(13, 42)};
  return spec;
}

// The directory after a complete extract of extract_package(), with
// `others` beside the delta files.
files extracted(files others) {
  package_spec spec = extract_package();
  others["delta.zImage"] = spec.segments[0];
  others["delta.Sbl"] = spec.segments[2];
  others["delta.modem"] = spec.segments[3];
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
    // A copy that fails leaves only whole segments of this package, none
    // of the earlier one.
    {"FailedCopyLeavesNothingEarlier",
     with(kEarlier, {{"delta.Sbl", "<dir>"}}),
     1,
     "delta-package: {D}/delta.Sbl: Is a directory\n",
     {{"delta.zImage", extract_package().segments[0]},
      {"delta.Sbl", "<dir>"},
      {"notes.txt", "not the tool's"}}},
    {"DirectoryUnderATemporaryName",
     with(kEarlier, {{"delta.modem.tmp", "<dir>"}}),
     1,
     "delta-package: {D}/delta.modem.tmp: File exists\n",
     {{"delta.zImage", extract_package().segments[0]},
      {"delta.Sbl", extract_package().segments[2]},
      {"delta.modem.tmp", "<dir>"},
      {"notes.txt", "not the tool's"}}},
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

// A disk that fills up in mid-copy: one line naming the delta file and
// the reason, nothing on standard output, and only whole segments of this
// package left.
TEST_F(PackageToolDisk, ExtractOnAFullDiskLeavesOnlyWholeSegments) {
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
  files left = dir_files(disk_);
  EXPECT_TRUE(left["delta.zImage"] == spec.segments[0]);
  left.erase("delta.zImage");
  EXPECT_EQ(left, (files{{"notes.txt", "not the tool's"}}));
}

}  // namespace
