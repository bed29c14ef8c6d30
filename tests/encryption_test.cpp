// The staging directory encrypted per file, as a phone's /data is. In the
// ARM test machine the test root's /data is a directory under the machine's
// policy and test key (vm/suite, fscrypt-tool): what a run leaves there is
// ciphertext once the key is gone, and a run without the key (a phone before
// its first unlock) changes nothing and says why. The same machine runs the
// first test again on a plain directory, the control, whose names show.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "harness.h"

namespace fs = std::filesystem;
using namespace harness;

namespace {

const std::string kFscryptTool = FOTA_TEST_FSCRYPT_TOOL;
const std::string kData = fs::path(kFota).parent_path().string();

// Whether the test root's /data is encrypted: only in the ARM test machine,
// which has the helper.
bool data_is_encrypted() {
  if (access(kFscryptTool.c_str(), X_OK) != 0) return false;
  run_result r = run(kFscryptTool, {"status", kData});
  return r.status == 0 && r.out != "none\n";
}

// The helper's check that nothing in the staging directory shows a plain
// name or opens.
run_result check_hidden() {
  std::vector<std::string> args = {"hidden", kFota, staging_lock_name};
  args.insert(args.end(), kEveryStagedFile.begin(), kEveryStagedFile.end());
  return run(kFscryptTool, args);
}

// Every entry below `dir` as stat shows it without the key: its (no-key)
// name, kind, size, inode and times. A run that changed nothing leaves this
// as it was.
std::map<std::string, std::string> raw_listing(const std::string& dir) {
  std::map<std::string, std::string> listing;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    struct stat st;
    if (lstat(entry.path().c_str(), &st) != 0) {
      listing[entry.path()] = "<lstat failed>";
      continue;
    }
    listing[entry.path()] = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                            std::to_string(st.st_ino) + " " + std::to_string(st.st_mtim.tv_sec) +
                            "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                            std::to_string(st.st_ctim.tv_sec) + "." +
                            std::to_string(st.st_ctim.tv_nsec);
  }
  return listing;
}

class Encryption : public ::testing::Test {
 protected:
  void SetUp() override { reset_root(); }
  void TearDown() override {
    // The key back for whatever runs next, whatever became of the test.
    if (key_removed_) run(kFscryptTool, {"add", kData});
    remove_root();
  }
  // /data itself, the root of the bind mount, stays in use and keeps its
  // key (the kernel says "files busy"); what it holds is locked, which the
  // tests check.
  void remove_key() {
    run_result r = run(kFscryptTool, {"remove", kData});
    ASSERT_EQ(r.status, 0) << r.err;
    key_removed_ = true;
  }
  void add_key() {
    run_result r = run(kFscryptTool, {"add", kData});
    ASSERT_EQ(r.status, 0) << r.err;
    key_removed_ = false;
  }

 private:
  bool key_removed_ = false;
};

// A staged package is ciphertext once the key is gone: no name in the
// staging directory is plain, and each file fails to open with ENOKEY. With the key back, the
// files read as staged. On a plain directory (the control) the same check
// finds every staged name.
TEST_F(Encryption, StagedFilesShowNothingPlainWithoutTheKey) {
  test_package p = make_package("encrypted", {300000, 5, 12, 70001}, 61);
  expect_clean_run(run_stage({p.path}), p);
  auto staged = snapshot_root();
  if (!data_is_encrypted()) {
    if (access(kFscryptTool.c_str(), X_OK) != 0) GTEST_SKIP() << "no fscrypt-tool here";
    run_result r = check_hidden();
    EXPECT_EQ(r.status, 1);
    for (const std::string& name : kEveryStagedFile) {
      EXPECT_NE(r.out.find(kFota + "/" + name + ": a plain name\n"), std::string::npos)
          << name << " in\n"
          << r.out;
    }
    return;
  }
  remove_key();
  run_result r = check_hidden();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  add_key();
  EXPECT_EQ(staging_entries(), kEveryStagedFile);
  EXPECT_TRUE(snapshot_root() == staged);
}

struct no_key_case {
  const char* name;
  // Lays out the staging directory with the key there.
  void (*prepare)();
};

void stage_earlier_package() {
  test_package earlier = make_package("earlier", {5000, 7, 3000, 9}, 62);
  expect_clean_run(run_stage({earlier.path}), earlier);
}

// The updater under way: status 7, the placeholders written.
void start_update() {
  stage_earlier_package();
  write_file(kStatus, std::string("FOTA\x07", 5) + std::string(31, '\0'));
  for (const std::string& placeholder : kPlaceholderPaths)
    write_file(placeholder, pattern(4000, 63));
}

const no_key_case kNoKeyCases[] = {
    {"an empty staging directory", [] {}},
    {"a complete earlier run", stage_earlier_package},
    {"an update under way", start_update},
};

// Without the key, staging fails at once with one line naming the error and
// changes nothing; so does a removal, reading the record says why it
// cannot be read, and so does the host tool's check of the directory. Nothing below /data changes,
// as stat sees it without the key and as the files read once the key is back.
TEST_F(Encryption, WithoutTheKeyNothingChangesAndTheLineSaysWhy) {
  if (!data_is_encrypted()) GTEST_SKIP() << "the test root's /data is not encrypted here";
  test_package p = make_package("new", {300000, 0, 12, 70001}, 64);
  for (const no_key_case& c : kNoKeyCases) {
    SCOPED_TRACE(c.name);
    reset_root();
    c.prepare();
    auto before = snapshot_root();
    remove_key();
    auto raw_before = raw_listing(kData);

    expect_each_tool_refuses(p.path, "Required key not available", {"all", "kernel"});
    // The host tool's check cannot look at the plain names either: it says
    // so rather than call every file missing.
    run_result verified = run_package_tool({"verify", p.path, kFota});
    EXPECT_EQ(verified.status, 2);
    EXPECT_EQ(verified.out, "");
    EXPECT_EQ(verified.err, "delta-package: " + kFota + ": Required key not available\n");
    EXPECT_TRUE(raw_listing(kData) == raw_before);
    add_key();
    EXPECT_TRUE(snapshot_root() == before);
  }
}

}  // namespace
