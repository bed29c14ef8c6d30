// delta-package verify, run as a subprocess on a staging directory that the
// test build of fota-stage filled from a package, then changed in one way
// per case: the verdict of each name, the outcome, and both outputs.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace harness;
using nlohmann::json;
namespace fs = std::filesystem;

// A package with an empty platform segment and an sbl segment larger than
// the compare buffer, so a difference can lie deep inside.
package_spec verified_package() {
  package_spec spec;
  spec.data_offset = 5;
  spec.segments = {pattern(100, 50), "", pattern((3 << 20) + 5, 51), pattern(1000, 52)};
  spec.trailer = "trailing";
  return spec;
}

// What a complete run leaves, as verify's JSON lists it.
json staged_files() {
  return json::parse(R"([
    {"name": "delta.zImage", "verdict": "exact", "size": 100, "want_size": 100},
    {"name": "delta.platform", "verdict": "exact", "want_size": 0},
    {"name": "delta.Sbl", "verdict": "exact", "size": 3145733, "want_size": 3145733},
    {"name": "delta.modem", "verdict": "exact", "size": 1000, "want_size": 1000},
    {"name": "fota.status", "verdict": "initial", "size": 36, "status": 0},
    {"name": "fota_Sbl", "verdict": "empty", "size": 0},
    {"name": "fota_zImage", "verdict": "empty", "size": 0},
    {"name": "fota_modem", "verdict": "empty", "size": 0}
  ])");
}

struct verify_case {
  const char* name;
  std::function<void()> change;  // applied to the staged directory
  json file;                     // the changed name's entry, replacing or added
  std::string row;               // its row in the table, white space folded
};

void PrintTo(const verify_case& c, std::ostream* os) { *os << c.name; }

std::string in_fota(const std::string& name) { return kFota + "/" + name; }

void flip_byte(const std::string& path, off_t at) {
  std::string bytes = read_file(path);
  bytes[static_cast<size_t>(at)] ^= 0x01;
  write_file(path, bytes);
}

const verify_case kVerifyCases[] = {
    {"DeltaFileMissing", [] { fs::remove(kKernelDelta); },
     json{{"name", "delta.zImage"}, {"verdict", "missing"}, {"want_size", 100}},
     "BAD delta.zImage missing"},
    {"DeltaFileCutShort", [] { fs::resize_file(kSblDelta, 3145732); },
     json{{"name", "delta.Sbl"}, {"verdict", "size"}, {"size", 3145732}, {"want_size", 3145733}},
     "BAD delta.Sbl size 3145732, want 3145733"},
    {"ByteFlippedDeepInside", [] { flip_byte(kSblDelta, 3000000); },
     json{{"name", "delta.Sbl"},
          {"verdict", "differs"},
          {"size", 3145733},
          {"want_size", 3145733},
          {"first_difference", 3000000}},
     "BAD delta.Sbl differs from offset 3000000"},
    {"StaleFileForAnEmptySegment", [] { write_file(kPlatformDelta, "stale"); },
     json{{"name", "delta.platform"}, {"verdict", "unexpected"}, {"size", 5}, {"want_size", 0}},
     "BAD delta.platform unexpected: 5 bytes for an empty segment"},
    {"StatusSeven",
     [] {
       std::string record = initial_status_record();
       record[4] = 7;
       write_file(kStatus, record);
     },
     json{{"name", "fota.status"}, {"verdict", "status"}, {"size", 36}, {"status", 7}},
     "BAD fota.status status 7"},
    // The preamble shows as the status reader shows it.
    {"WrongPreamble", [] { write_file(kStatus, std::string("FO\x01\\") + std::string(32, '\0')); },
     json{{"name", "fota.status"},
          {"verdict", "not_a_record"},
          {"size", 36},
          {"reason", "preamble[FO\\x01\\\\]"}},
     "BAD fota.status not a status record: preamble[FO\\x01\\\\]"},
    {"RecordTooShort", [] { write_file(kStatus, "FOTA\x07"); },
     json{{"name", "fota.status"},
          {"verdict", "not_a_record"},
          {"size", 5},
          {"reason", "too short: 5 bytes"}},
     "BAD fota.status not a status record: too short: 5 bytes"},
    {"PlaceholderWithBytes", [] { write_file(in_fota("fota_modem"), "abc"); },
     json{{"name", "fota_modem"}, {"verdict", "not_empty"}, {"size", 3}}, "BAD fota_modem 3 bytes"},
    {"PlaceholderIsADirectory",
     [] {
       fs::remove(in_fota("fota_Sbl"));
       fs::create_directory(in_fota("fota_Sbl"));
     },
     json{{"name", "fota_Sbl"}, {"verdict", "not_regular"}, {"kind", "a directory"}},
     "BAD fota_Sbl a directory"},
    {"LeftoverTemporary", [] { write_file(in_fota("delta.modem.tmp"), "part"); },
     json{{"name", "delta.modem.tmp"}, {"verdict", "leftover"}, {"size", 4}},
     "BAD delta.modem.tmp left by an interrupted run"},
    // A link to a file with exactly the right bytes is still not the file.
    {"LinkInPlaceOfADeltaFile",
     [] {
       std::string outside = scratch_dir() + "/modem-copy";
       write_file(outside, read_file(kModemDelta));
       fs::remove(kModemDelta);
       fs::create_symlink(outside, kModemDelta);
     },
     json{{"name", "delta.modem"},
          {"verdict", "not_regular"},
          {"want_size", 1000},
          {"kind", "a symbolic link"}},
     "BAD delta.modem a symbolic link"},
    // A file that is not the tool's is listed and changes nothing.
    {"UnrelatedFile", [] { write_file(in_fota("notes.txt"), "mine"); },
     json{{"name", "notes.txt"}, {"verdict", "other"}}, "notes.txt not the tool's"},
    // fota-stage's temporary names are the four delta files' alone: others
    // like them are someone else's files.
    {"LeftoverRecord", [] { write_file(in_fota("fota.status.tmp"), "FOTA"); },
     json{{"name", "fota.status.tmp"}, {"verdict", "leftover"}, {"size", 4}},
     "BAD fota.status.tmp left by an interrupted run"},
    {"OtherTemporaryName", [] { write_file(in_fota("delta.foo.tmp"), "mine"); },
     json{{"name", "delta.foo.tmp"}, {"verdict", "other"}}, "delta.foo.tmp not the tool's"},
    {"BareTemporaryName", [] { write_file(in_fota("delta.tmp"), "mine"); },
     json{{"name", "delta.tmp"}, {"verdict", "other"}}, "delta.tmp not the tool's"},
    // A record with status 0 that is still not the initial one says why.
    {"RecordOneByteLong", [] { write_file(kStatus, initial_status_record() + "x"); },
     json{{"name", "fota.status"},
          {"verdict", "status"},
          {"size", 37},
          {"status", 0},
          {"reason", "37 bytes, a record is 36"}},
     "BAD fota.status status 0: 37 bytes, a record is 36"},
    {"ReservedByteSet",
     [] {
       std::string record = initial_status_record();
       record[20] = 1;
       write_file(kStatus, record);
     },
     json{{"name", "fota.status"},
          {"verdict", "status"},
          {"size", 36},
          {"status", 0},
          {"reason", "reserved byte 20 is 0x01, not 0"}},
     "BAD fota.status status 0: reserved byte 20 is 0x01, not 0"},
};

// The directory that fota-stage leaves for verified_package().
class StagedDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_root();
    package_ = write_package(package_bytes(verified_package()));
    ASSERT_EQ(run_stage({package_}).status, 0);
  }

  std::string package_;
};

class VerifyTable : public StagedDirectory, public ::testing::WithParamInterface<verify_case> {};

// The table's rows with white space folded, keyed by name.
std::map<std::string, std::string> table_rows(const std::string& text) {
  std::map<std::string, std::string> rows;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string folded, word, name;
    while (words >> word) {
      folded += (folded.empty() ? "" : " ") + word;
      if (name.empty() && word != "ok" && word != "BAD" && word != "ERR") name = word;
    }
    if (!name.empty()) rows[name] = folded;
  }
  return rows;
}

TEST_P(VerifyTable, JudgesEachName) {
  const verify_case& c = GetParam();
  c.change();
  json want_files = staged_files();
  bool replaced = false;
  for (json& file : want_files) {
    if (file["name"] == c.file["name"]) {
      file = c.file;
      replaced = true;
    }
  }
  if (!replaced) want_files.push_back(c.file);
  bool as_staged = c.file["verdict"] == "other";

  run_result r = run_package_tool({"verify", "--json", package_, kFota});

  EXPECT_EQ(r.status, as_staged ? 0 : 1);
  EXPECT_EQ(r.err, "");
  json want = {{"package", package_},     {"dir", kFota},
               {"as_staged", as_staged},  {"problem", nullptr},
               {"problem_path", nullptr}, {"files", want_files}};
  EXPECT_EQ(json::parse(r.out, nullptr, false), want) << r.out;

  r = run_package_tool({"verify", package_, kFota});

  EXPECT_EQ(r.status, as_staged ? 0 : 1);
  EXPECT_EQ(r.err, "");
  auto rows = table_rows(r.out);
  EXPECT_EQ(rows[c.file["name"].get<std::string>()], c.row) << r.out;
  EXPECT_EQ(rows["delta.zImage"],
            c.file["name"] == "delta.zImage" ? c.row : "ok delta.zImage exact");
  std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
  EXPECT_EQ(last, as_staged ? "as staged: " + kFota + " holds what fota-stage leaves for " +
                                  package_ + "\n"
                            : "NOT as staged: 1 name in " + kFota +
                                  " differs from what fota-stage leaves for " + package_ + "\n");
}

INSTANTIATE_TEST_SUITE_P(Changes, VerifyTable, ::testing::ValuesIn(kVerifyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The directory exactly as a run leaves it: every name as staged, exit 0.
// The lock file that staging runs take is the tool's, and not listed.
TEST_F(VerifyTable, ExactDirectory) {
  write_file(in_fota(staging_lock_name), "");
  ASSERT_EQ(chmod(in_fota(staging_lock_name).c_str(), 0600), 0) << std::strerror(errno);

  run_result r = run_package_tool({"verify", "--json", package_, kFota});

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  json got = json::parse(r.out, nullptr, false);
  EXPECT_EQ(got["as_staged"], true);
  EXPECT_EQ(got["files"], staged_files());
}

// A package that is not complete is said to be so, as info says it, and
// nothing could be checked against it.
TEST_F(VerifyTable, IncompletePackage) {
  std::string bytes = package_bytes(verified_package());
  std::string cut = scratch_dir() + "/cut.pkg";
  write_file(cut, bytes.substr(0, 36 + 5 + 100 + 3145733 + 999));

  run_result r = run_package_tool({"verify", cut, kFota});

  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "delta-package: " + cut +
                       ": the modem segment (offset 3145874, size 1000) runs 1 byte past the "
                       "end of the 3146873-byte package\n");
}

// A name that cannot be read gets a verdict of its own, every other name
// still gets its verdict, and the outcome is that of cmp's trouble: 2.
TEST_F(StagedDirectory, UnreadableDeltaFileIsJudgedAlone) {
  if (!can_drop_file_access()) GTEST_SKIP() << "no setpriv here to drop root's file access";
  ASSERT_EQ(chmod(kModemDelta.c_str(), 0), 0) << std::strerror(errno);
  json want_files = staged_files();
  want_files[3] = {{"name", "delta.modem"},
                   {"verdict", "unreadable"},
                   {"want_size", 1000},
                   {"reason", "Permission denied"}};

  run_result r =
      run_without_file_access(FOTA_PACKAGE_TOOL_EXE, {"verify", "--json", package_, kFota});

  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "delta-package: " + kModemDelta + ": Permission denied\n");
  json got = json::parse(r.out, nullptr, false);
  EXPECT_TRUE(got["as_staged"].is_null()) << r.out;
  EXPECT_EQ(got["files"], want_files) << r.out;

  r = run_without_file_access(FOTA_PACKAGE_TOOL_EXE, {"verify", package_, kFota});

  EXPECT_EQ(r.status, 2);
  auto rows = table_rows(r.out);
  EXPECT_EQ(rows["delta.modem"], "ERR delta.modem unreadable: Permission denied") << r.out;
  EXPECT_EQ(rows["delta.Sbl"], "ok delta.Sbl exact") << r.out;
  EXPECT_EQ(rows["fota_modem"], "ok fota_modem empty") << r.out;
  EXPECT_NE(r.out.find("\ncould not tell whether " + kFota + " holds what fota-stage leaves for " +
                       package_ + ": 1 name could not be read\n"),
            std::string::npos)
      << r.out;
}

// A directory that cannot even be searched holds no name that could be
// judged: that is one line on the directory, trouble, and with --json the
// one object that says why.
TEST_F(StagedDirectory, UnsearchableDirectoryIsOneLine) {
  if (!can_drop_file_access()) GTEST_SKIP() << "no setpriv here to drop root's file access";
  ASSERT_EQ(chmod(kFota.c_str(), 0), 0) << std::strerror(errno);
  run_result r =
      run_without_file_access(FOTA_PACKAGE_TOOL_EXE, {"verify", "--json", package_, kFota});
  run_result text = run_without_file_access(FOTA_PACKAGE_TOOL_EXE, {"verify", package_, kFota});
  chmod(kFota.c_str(), 0755);

  const std::string line = "delta-package: " + kFota + ": Permission denied\n";
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, line);
  json want = {{"package", package_},   {"dir", kFota},
               {"as_staged", nullptr},  {"problem", "Permission denied"},
               {"problem_path", kFota}, {"files", nullptr}};
  EXPECT_EQ(json::parse(r.out, nullptr, false), want) << r.out;
  EXPECT_EQ(text.status, 2);
  EXPECT_EQ(text.err, line);
  EXPECT_EQ(text.out, "");
}

// A directory that can be searched but not listed: the tool's own names,
// the temporary ones included, are judged without a listing, and decide
// the outcome; that the other names could not be listed is said, on
// standard error, in `problem` and in the last line.
TEST_F(StagedDirectory, UnlistableDirectoryKeepsTheVerdicts) {
  if (!can_drop_file_access()) GTEST_SKIP() << "no setpriv here to drop root's file access";
  const std::string line =
      "delta-package: " + kFota + ": cannot list its other names: Permission denied\n";
  const std::string outcome_end =
      " fota-stage leaves for " + package_ + "; cannot list its other names: Permission denied\n";
  json leftover = {{"name", "delta.Sbl.tmp"}, {"verdict", "leftover"}, {"size", 4}};
  for (bool left : {false, true}) {
    SCOPED_TRACE(left ? "with a leftover temporary file" : "as staged");
    if (left) write_file(in_fota("delta.Sbl.tmp"), "part");
    ASSERT_EQ(chmod(kFota.c_str(), 0100), 0) << std::strerror(errno);

    run_result r =
        run_without_file_access(FOTA_PACKAGE_TOOL_EXE, {"verify", "--json", package_, kFota});
    run_result text = run_without_file_access(FOTA_PACKAGE_TOOL_EXE, {"verify", package_, kFota});
    chmod(kFota.c_str(), 0755);

    EXPECT_EQ(r.status, left ? 1 : 0);
    EXPECT_EQ(r.err, line);
    json want_files = staged_files();
    if (left) want_files.push_back(leftover);
    json want = {
        {"package", package_},   {"dir", kFota},
        {"as_staged", !left},    {"problem", "cannot list its other names: Permission denied"},
        {"problem_path", kFota}, {"files", want_files}};
    EXPECT_EQ(json::parse(r.out, nullptr, false), want) << r.out;

    EXPECT_EQ(text.status, left ? 1 : 0);
    EXPECT_EQ(text.err, line);
    std::string last = text.out.substr(text.out.rfind('\n', text.out.size() - 2) + 1);
    EXPECT_EQ(last, left ? "NOT as staged: 1 name in " + kFota + " differs from what" + outcome_end
                         : "as staged: " + kFota + " holds what" + outcome_end);
  }
}

struct cannot_check_case {
  const char* name;
  std::string package;  // "{P}" the staged package, "{C}" it cut short
  std::string dir;      // "{S}" the staging directory
  std::string problem;  // after "delta-package: PATH: "; PATH is the package's unless `dir_fails`
  bool dir_fails;
};

void PrintTo(const cannot_check_case& c, std::ostream* os) { *os << c.name; }

const cannot_check_case kCannotCheck[] = {
    {"MissingPackage", "{S}/../no-such.pkg", "{S}", "No such file or directory", false},
    {"PackageCutShort", "{C}", "{S}",
     "the modem segment (offset 3145874, size 1000) runs 1 byte past the end of the "
     "3146873-byte package",
     false},
    {"MissingDirectory", "{P}", "{S}/none", "No such file or directory", true},
    {"DirectoryIsAFile", "{P}", "{S}/fota.status", "a regular file, not a directory", true},
    {"DirectoryIsADevice", "{P}", "/dev/null", "a character device, not a directory", true},
};

class VerifyCannotCheck : public StagedDirectory,
                          public ::testing::WithParamInterface<cannot_check_case> {};

// Nothing could be judged: exit 2, one line, and with --json still the one
// object, which says why.
TEST_P(VerifyCannotCheck, SaysWhyInBothForms) {
  const cannot_check_case& c = GetParam();
  std::string cut = scratch_dir() + "/cut.pkg";
  write_file(cut, package_bytes(verified_package()).substr(0, 36 + 5 + 100 + 3145733 + 999));
  std::string package = substitute(substitute(c.package, "{P}", package_), "{C}", cut);
  package = substitute(package, "{S}", kFota);
  std::string dir = substitute(c.dir, "{S}", kFota);
  std::string line = "delta-package: " + (c.dir_fails ? dir : package) + ": " + c.problem + "\n";

  run_result r = run_package_tool({"verify", "--json", package, dir});

  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, line);
  json want = {{"package", package},
               {"dir", dir},
               {"as_staged", nullptr},
               {"problem", c.problem},
               {"problem_path", c.dir_fails ? dir : package},
               {"files", nullptr}};
  EXPECT_EQ(json::parse(r.out, nullptr, false), want) << r.out;

  r = run_package_tool({"verify", package, dir});

  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, line);
  EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(Inputs, VerifyCannotCheck, ::testing::ValuesIn(kCannotCheck),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs delta-package with `args` as the user nobody (uid 65534), who may
// read the staged files but not write among them.
run_result run_as_nobody(const std::vector<std::string>& args) {
  std::vector<std::string> line = {"--reuid=65534", "--regid=65534", "--clear-groups"};
  if (!launcher().empty()) line.push_back(launcher());
  line.push_back(FOTA_PACKAGE_TOOL_EXE);
  line.insert(line.end(), args.begin(), args.end());
  return run_host("/usr/bin/setpriv", line);
}

// Root's lock file, as fota-stage leaves it on the phone, is no trouble for
// a user who verifies the directory without being root.
TEST_F(StagedDirectory, RootsLockIsNoTroubleForAnotherUser) {
  if (geteuid() != 0 || !can_drop_file_access()) GTEST_SKIP() << "needs root and setpriv";
  run_result r = run_as_nobody({"verify", package_, kFota});

  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.err, "");
}

struct refused_lock_case {
  const char* name;
  std::function<void()> change;  // applied to the lock file that the run left
  std::string found;             // what the line says was found there
  bool by_owner = false;         // verify and extract run as the lock file's owner, uid 65534
};

void PrintTo(const refused_lock_case& c, std::ostream* os) { *os << c.name; }

// A second name for the lock file, outside the staging directory.
std::string lock_link() { return scratch_dir() + "/lock-link"; }

const refused_lock_case kRefusedLocks[] = {
    {"AnotherUsersLock", [] { ASSERT_EQ(chown(kLock.c_str(), 65534, 65534), 0); },
     "a lock file owned by uid 65534, not by root"},
    // The phone's fota-stage runs as root: a build user's own lock file, in
    // a folder that user extracted, is refused there all the same.
    {"RunUsersOwnLock", [] { ASSERT_EQ(chown(kLock.c_str(), 65534, 65534), 0); },
     "a lock file owned by uid 65534, not by root", true},
    {"LockWithASecondName", [] { fs::create_hard_link(kLock, lock_link()); },
     "a lock file with 2 names (a hard link)"},
    {"LockIsADirectory",
     [] {
       fs::remove(kLock);
       fs::create_directory(kLock);
     },
     "a directory, not a lock file"},
    {"LockOfBroaderMode", [] { ASSERT_EQ(chmod(kLock.c_str(), 0644), 0); },
     "a lock file of mode 0644, not 0600"},
};

class RefusedLock : public StagedDirectory,
                    public ::testing::WithParamInterface<refused_lock_case> {
 protected:
  void TearDown() override { fs::remove(lock_link()); }
};

// A lock file that fota-stage and fota-status would refuse leaves the
// directory unfit to be staged again: verify reports it as trouble (exit 2)
// and extract refuses the folder before changing anything, each with one
// line that says what was found and the way out.
TEST_P(RefusedLock, IsTroubleWithOneLine) {
  const refused_lock_case& c = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "the staged lock file is root's only as root";
  if (c.by_owner && !can_drop_file_access()) GTEST_SKIP() << "needs setpriv";
  ASSERT_NO_FATAL_FAILURE(c.change());
  std::string line = "delta-package: " + kLock + ": " + c.found +
                     ", which fota-stage refuses; remove it when no staging run is under way\n";
  auto run_package_tool = [&](const std::vector<std::string>& args) {
    return c.by_owner ? run_as_nobody(args) : harness::run_package_tool(args);
  };

  run_result r = run_package_tool({"verify", "--json", package_, kFota});

  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, line);
  json got = json::parse(r.out, nullptr, false);
  EXPECT_EQ(got["as_staged"], nullptr) << r.out;
  json want_files = staged_files();
  want_files.push_back({{"name", "fota.lock"}, {"verdict", "refused_lock"}, {"reason", c.found}});
  EXPECT_EQ(got["files"], want_files) << r.out;

  r = run_package_tool({"verify", package_, kFota});

  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, line);
  EXPECT_EQ(table_rows(r.out)["fota.lock"], "ERR fota.lock refused by fota-stage: " + c.found);
  EXPECT_TRUE(r.out.ends_with("\n" + kFota + " holds what fota-stage leaves for " + package_ +
                              ", but fota-stage would refuse its fota.lock\n"))
      << r.out;

  auto before = snapshot_root();
  r = run_package_tool({"extract", package_, kFota});

  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, line);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(snapshot_root(), before) << "a refused extract changed the folder";
}

INSTANTIATE_TEST_SUITE_P(LockFiles, RefusedLock, ::testing::ValuesIn(kRefusedLocks),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
