// The host tool delta-package, run as a subprocess on real packages: what
// `info` says as text and as JSON, `extract` against fota-stage's own delta
// files for the same package, its progress line on a terminal, and the usage
// texts.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "delta_package.h"
#include "file_io.h"
#include "harness.h"

namespace {

using namespace harness;
using nlohmann::json;
namespace fs = std::filesystem;

const char* const kNames[] = {"kernel", "platform", "sbl", "modem"};

struct piece {
  uint64_t offset;
  std::string bytes;
};

struct segment_want {
  uint64_t offset;
  uint32_t size;
  bool complete;
};

struct info_case {
  const char* name;
  // The package: each piece at its offset in a file of `length` bytes, the
  // rest a hole (0: as long as the pieces reach).
  std::vector<piece> pieces;
  uint64_t length;
  // The problem info names after "delta-package: <package>: "; "" when none.
  std::string problem;
  // What info lists; `is_package` false: nothing.
  bool is_package;
  uint32_t data_offset;
  uint64_t package_length;
  uint64_t trailing;
  std::array<segment_want, 4> segments;
};

void PrintTo(const info_case& c, std::ostream* os) { *os << c.name; }

// A header with these fields, and no bytes behind it.
std::string header(uint32_t data_offset, const std::array<uint32_t, 4>& sizes) {
  package_spec contents;
  contents.override_sizes = true;
  contents.sizes = sizes;
  std::string bytes = package_bytes(contents);
  bytes.replace(12, 4, store_be32(data_offset));
  return bytes;
}

std::vector<info_case> info_cases() {
  std::vector<info_case> cases;
  {
    package_spec contents = assorted_package();
    cases.push_back(
        {"CompletePackage",
         {{0, package_bytes(contents)}},
         0,
         "",
         true,
         7,
         3147890,
         13,
         {{{43, 100, true}, {143, 2000, true}, {2143, 1, true}, {2144, 3145733, true}}}});
  }
  {
    package_spec contents;
    contents.segments = {"", pattern(10, 6), "", pattern(5, 7)};
    cases.push_back({"EmptySegments",
                     {{0, package_bytes(contents)}},
                     0,
                     "",
                     true,
                     0,
                     51,
                     0,
                     {{{36, 0, true}, {36, 10, true}, {46, 0, true}, {46, 5, true}}}});
  }
  {
    package_spec contents;
    cases.push_back({"AllSegmentsEmpty",
                     {{0, package_bytes(contents)}},
                     0,
                     "",
                     true,
                     0,
                     36,
                     0,
                     {{{36, 0, true}, {36, 0, true}, {36, 0, true}, {36, 0, true}}}});
  }
  {
    package_spec contents;
    contents.segments = {pattern(10, 8), "", "", ""};
    std::string whole = package_bytes(contents);
    cases.push_back({"ShortHeader",
                     {{0, whole.substr(0, 35)}},
                     0,
                     "not a delta package: 35 bytes, shorter than the 36-byte header",
                     false,
                     0,
                     0,
                     0,
                     {}});
    cases.push_back({"EmptyFile",
                     {},
                     0,
                     "not a delta package: 0 bytes, shorter than the 36-byte header",
                     false,
                     0,
                     0,
                     0,
                     {}});
    // Bytes that could break the line or a quoted string show escaped.
    whole.replace(0, 4, "RB\x01\"");
    cases.push_back({"WrongMagic",
                     {{0, whole}},
                     0,
                     "not a delta package: magic \"RB\\x01\\x22\", not \"RBMT\"",
                     false,
                     0,
                     0,
                     0,
                     {}});
  }
  // The completeness check's boundary: a package that ends exactly at its
  // last segment's end, and the same package one byte shorter.
  {
    std::string exact = header(0, {5, 0, 3, 4}) + pattern(12, 15);
    cases.push_back({"ExactlyComplete",
                     {{0, exact}},
                     0,
                     "",
                     true,
                     0,
                     48,
                     0,
                     {{{36, 5, true}, {41, 0, true}, {41, 3, true}, {44, 4, true}}}});
    cases.push_back({"OneByteShort",
                     {{0, exact.substr(0, 47)}},
                     0,
                     "the modem segment (offset 44, size 4) runs 1 byte past the end of the "
                     "47-byte package",
                     true,
                     0,
                     47,
                     0,
                     {{{36, 5, true}, {41, 0, true}, {41, 3, true}, {44, 4, false}}}});
  }
  // The platform segment holds 30 of its 50 bytes; the empty sbl segment
  // behind it needs none, the modem is missing.
  cases.push_back({"SegmentPastTheEnd",
                   {{0, header(3, {20, 50, 0, 1}) + "abc" + pattern(20, 9) + pattern(30, 10)}},
                   0,
                   "the platform segment (offset 59, size 50) runs 20 bytes past the end of the "
                   "89-byte package",
                   true,
                   3,
                   89,
                   0,
                   {{{39, 20, true}, {59, 50, false}, {109, 0, true}, {109, 1, false}}}});
  // A sparse package past 4 GiB whose kernel crosses the 4 GiB mark.
  cases.push_back({"PastFourGiB",
                   {{0, header(4294964260u, {1053576, 0, 7, 70000})},
                    {4294964296u, pattern(1053576, 11)},
                    {4296017872u, pattern(7, 12)},
                    {4296017879u, pattern(70000, 13)}},
                   4296087979u,
                   "",
                   true,
                   4294964260u,
                   4296087979u,
                   100,
                   {{{4294964296u, 1053576, true},
                     {4296017872u, 0, true},
                     {4296017872u, 7, true},
                     {4296017879u, 70000, true}}}});
  // The largest data_offset and a kernel of 4 GiB - 1 that the package holds
  // 1000 bytes of: offsets reach past 8 GiB, and none wraps.
  cases.push_back(
      {"KernelCutShortPastFourGiB",
       {{0, header(UINT32_MAX, {UINT32_MAX, 5, 0, 0})}, {4294967331u, pattern(1000, 14)}},
       0,
       "the kernel segment (offset 4294967331, size 4294967295) runs 4294966295 bytes "
       "past the end of the 4294968331-byte package",
       true,
       UINT32_MAX,
       4294968331u,
       0,
       {{{4294967331u, UINT32_MAX, false},
         {8589934626u, 5, false},
         {8589934631u, 0, true},
         {8589934631u, 0, true}}}});
  return cases;
}

// Writes the case's package, sparse where it has holes.
void write_case_package(const std::string& path, const info_case& c) {
  unique_fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd.ok()) << path << ": " << std::strerror(errno);
  if (c.length != 0) {
    ASSERT_EQ(ftruncate(fd.get(), static_cast<off_t>(c.length)), 0) << std::strerror(errno);
  }
  for (const piece& p : c.pieces) {
    ASSERT_EQ(pwrite(fd.get(), p.bytes.data(), p.bytes.size(), static_cast<off_t>(p.offset)),
              static_cast<ssize_t>(p.bytes.size()))
        << "at " << p.offset << ": " << std::strerror(errno);
  }
}

// The text listing as rows of words, keyed by each row's first word.
std::map<std::string, std::vector<std::string>> listing_rows(const std::string& text) {
  std::map<std::string, std::vector<std::string>> rows;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> row;
    for (std::string word; words >> word;) row.push_back(word);
    if (!row.empty()) rows[row[0]] = std::vector<std::string>(row.begin() + 1, row.end());
  }
  return rows;
}

class PackageTool : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_root();
    package_ = scratch_dir() + "/package.bin";
    out_dir_ = fresh_folder("extracted");
  }
  // The sparse packages claim gigabytes: leave none behind.
  void TearDown() override {
    fs::remove(package_);
    fs::remove_all(out_dir_);
  }

  std::string package_;
  std::string out_dir_;
};

class InfoTable : public PackageTool, public ::testing::WithParamInterface<info_case> {
 protected:
  std::string problem_line() const {
    const info_case& c = GetParam();
    return c.problem.empty() ? "" : "delta-package: " + package_ + ": " + c.problem + "\n";
  }
};

TEST_P(InfoTable, Text) {
  const info_case& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(write_case_package(package_, c));

  run_result r = run_package_tool({"info", package_});

  EXPECT_EQ(r.status, c.problem.empty() ? 0 : 1);
  EXPECT_EQ(r.err, problem_line());
  if (!c.is_package) {
    EXPECT_EQ(r.out, "");
    return;
  }
  auto rows = listing_rows(r.out);
  using words = std::vector<std::string>;
  EXPECT_EQ(rows["package"], words{package_});
  EXPECT_EQ(rows["magic"], words{"RBMT"});
  EXPECT_EQ(rows["data_offset"], words{std::to_string(c.data_offset)});
  EXPECT_EQ(rows["length"], words{std::to_string(c.package_length)});
  EXPECT_EQ(rows["trailing"], words{std::to_string(c.trailing)});
  EXPECT_EQ(rows["complete"], words{c.problem.empty() ? "yes" : "no"});
  for (int i = 0; i < 4; ++i) {
    const segment_want& s = c.segments[i];
    std::string file = s.size != 0 ? fs::path(kDeltaPaths[i]).filename().string() : "-";
    EXPECT_EQ(rows[kNames[i]], (words{std::to_string(s.offset), std::to_string(s.size),
                                      s.complete ? "yes" : "no", file}))
        << kNames[i];
  }
}

TEST_P(InfoTable, Json) {
  const info_case& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(write_case_package(package_, c));

  run_result r = run_package_tool({"info", "--json", package_});

  EXPECT_EQ(r.status, c.problem.empty() ? 0 : 1);
  EXPECT_EQ(r.err, problem_line());
  json info = json::parse(r.out, nullptr, false);
  ASSERT_TRUE(info.is_object()) << r.out;
  EXPECT_EQ(info["package"], package_);
  if (!c.is_package) {
    EXPECT_EQ(info["problem"], c.problem);
    EXPECT_TRUE(info["segments"].is_null());
    return;
  }
  // Numbers must come back as exact integers, never as doubles.
  auto number = [](const json& value) {
    EXPECT_TRUE(value.is_number_unsigned()) << value;
    return value.is_number_unsigned() ? value.get<uint64_t>() : UINT64_MAX;
  };
  EXPECT_EQ(info["magic"], "RBMT");
  EXPECT_EQ(number(info["data_offset"]), c.data_offset);
  EXPECT_EQ(number(info["length"]), c.package_length);
  EXPECT_EQ(number(info["trailing"]), c.trailing);
  EXPECT_EQ(info["complete"], c.problem.empty());
  if (c.problem.empty()) {
    EXPECT_TRUE(info["problem"].is_null());
  } else {
    EXPECT_EQ(info["problem"], c.problem);
  }
  const json& segments = info["segments"];
  ASSERT_TRUE(segments.is_array() && segments.size() == 4) << segments;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(kNames[i]);
    const segment_want& s = c.segments[i];
    EXPECT_EQ(segments[i]["name"], kNames[i]);
    EXPECT_EQ(number(segments[i]["offset"]), s.offset);
    EXPECT_EQ(number(segments[i]["size"]), s.size);
    EXPECT_EQ(segments[i]["complete"], s.complete);
    if (s.size != 0) {
      EXPECT_EQ(segments[i]["file"], fs::path(kDeltaPaths[i]).filename().string());
    } else {
      EXPECT_TRUE(segments[i]["file"].is_null());
    }
  }
}

// extract writes what fota-stage stages, byte for byte and under the same
// names, and nothing at all from a package that is not complete. A file of one
// of those names is replaced (or removed for an empty segment); any other file
// in the directory stays. It lists each delta file it wrote, the folder
// given with a final slash joined to the name by that one slash, or says
// that it wrote none.
TEST_P(InfoTable, ExtractMatchesTheDeviceTool) {
  const info_case& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(write_case_package(package_, c));
  for (const std::string& path : kDeltaPaths) {
    write_file(out_dir_ + "/" + fs::path(path).filename().string(), "earlier");
  }
  write_file(out_dir_ + "/notes.txt", "not the tool's");
  auto before = dir_files(out_dir_);

  run_result r = run_package_tool({"extract", package_, out_dir_ + "/"});

  if (!c.problem.empty()) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, problem_line());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(dir_files(out_dir_), before);
    // fota-stage leaves no delta file of such a package either.
    run_result staged = run_stage({package_});
    ASSERT_EQ(staged.status, 0);
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(exists(kDeltaPaths[i])) << kNames[i];
    return;
  }
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "") << "no progress when standard error is not a terminal";
  std::string listing;
  for (int i = 0; i < 4; ++i) {
    if (c.segments[i].size == 0) continue;
    char line[256];
    std::snprintf(line, sizeof(line), "%-9s %u bytes -> %s/%s\n", kNames[i], c.segments[i].size,
                  out_dir_.c_str(), fs::path(kDeltaPaths[i]).filename().c_str());
    listing += line;
  }
  if (listing.empty()) {
    listing = "no delta file, as every segment is empty: " + out_dir_ +
              " holds the placeholders and the initial record\n";
  }
  EXPECT_EQ(r.out, listing);
  run_result staged = run_stage({package_});
  ASSERT_EQ(staged.status, 0);
  // Every file of the staging directory, the record and the placeholders
  // included, so that verify of the folder finds it as staged.
  std::map<std::string, std::string> want = dir_files(kFota);
  want["notes.txt"] = "not the tool's";
  auto got = dir_files(out_dir_);
  EXPECT_EQ(got.size(), want.size());
  for (const auto& [name, bytes] : want) {
    SCOPED_TRACE(name);
    ASSERT_EQ(got.count(name), 1u);
    EXPECT_EQ(got[name].size(), bytes.size());
    EXPECT_TRUE(got[name] == bytes) << "contents differ";
  }
  run_result verified = run_package_tool({"verify", package_, out_dir_});
  EXPECT_EQ(verified.status, 0) << verified.out;
}

INSTANTIATE_TEST_SUITE_P(Packages, InfoTable, ::testing::ValuesIn(info_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PackageTool, UnreadablePackageIsOneLine) {
  std::string missing = scratch_dir() + "/no-such-package";
  std::string directory = scratch_dir();
  for (std::string command : {"info", "extract"}) {
    std::vector<std::string> args = {command, missing};
    if (command == "extract") args.push_back(out_dir_);
    run_result r = run_package_tool(args);
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_EQ(r.err, "delta-package: " + missing + ": No such file or directory\n") << command;
    args[1] = directory;
    r = run_package_tool(args);
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_EQ(r.err, "delta-package: " + directory + ": a directory, not a regular file\n")
        << command;
  }
}

// How JSON carries a byte that is not part of UTF-8 (or a NUL byte): U+0000
// and the byte's two lowercase hex digits.
std::string carried_byte(const char* hex) { return std::string(1, '\0') + hex; }

struct bad_input_case {
  const char* name;
  std::string bytes;    // the file's contents; "<none>": no file, "<dir>": a directory
  std::string problem;  // the error text after "delta-package: PATH: "
  json known;           // what info still learns; every other field is null
};

void PrintTo(const bad_input_case& c, std::ostream* os) { *os << c.name; }

const bad_input_case kBadInputs[] = {
    {"Missing", "<none>", "No such file or directory", json::object()},
    {"Directory", "<dir>", "a directory, not a regular file", json::object()},
    {"Empty", "", "not a delta package: 0 bytes, shorter than the 36-byte header", {{"length", 0}}},
    {"ShortHeader",
     std::string("RBMT") + std::string(30, '\0'),
     "not a delta package: 34 bytes, shorter than the 36-byte header",
     {{"length", 34}}},
    {"WrongMagic",
     std::string("RB\x01\"") + std::string(40, '\0'),
     "not a delta package: magic \"RB\\x01\\x22\", not \"RBMT\"",
     {{"magic", "RB\x01\""}, {"length", 44}}},
    // Bytes that are not UTF-8, and a NUL byte, are carried as U+0000 and
    // two hex digits, never as invalid JSON.
    {"MagicNotUtf8",
     std::string("\xff\xfeMT") + std::string(32, '\0'),
     "not a delta package: magic \"\\xff\\xfeMT\", not \"RBMT\"",
     {{"magic", carried_byte("ff") + carried_byte("fe") + "MT"}, {"length", 36}}},
    {"MagicWithNul",
     std::string("RB\0T", 4) + std::string(32, '\0'),
     "not a delta package: magic \"RB\\x00T\", not \"RBMT\"",
     {{"magic", "RB" + carried_byte("00") + "T"}, {"length", 36}}},
};

class InfoBadInput : public PackageTool, public ::testing::WithParamInterface<bad_input_case> {};

// Every input gets its object, one line of JSON Lines, with the fields info
// could not learn as null; the error line goes to standard error as ever.
TEST_P(InfoBadInput, JsonSaysWhy) {
  const bad_input_case& c = GetParam();
  std::string path = out_dir_ + "/input";
  if (c.bytes == "<dir>") {
    fs::create_directory(path);
  } else if (c.bytes != "<none>") {
    write_file(path, c.bytes);
  }

  run_result r = run_package_tool({"info", "--json", path});

  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "delta-package: " + path + ": " + c.problem + "\n");
  ASSERT_TRUE(r.out.ends_with("\n") && r.out.find('\n') == r.out.size() - 1) << r.out;
  json want = {{"package", path},  {"complete", false},      {"problem", c.problem},
               {"magic", nullptr}, {"data_offset", nullptr}, {"length", nullptr},
               {"end", nullptr},   {"trailing", nullptr},    {"segments", nullptr}};
  want.update(c.known);
  EXPECT_EQ(json::parse(r.out, nullptr, false), want);
}

INSTANTIATE_TEST_SUITE_P(Inputs, InfoBadInput, ::testing::ValuesIn(kBadInputs),
                         [](const auto& info) { return std::string(info.param.name); });

// Several packages: one object per line with --json, one listing after
// another as text; exit 1 when any of them is not complete.
TEST_F(PackageTool, InfoTakesSeveralPackages) {
  package_spec contents;
  contents.segments = {pattern(10, 16), "", "", ""};
  write_file(package_, package_bytes(contents));
  // A path with a quote, a backslash and a newline stays one valid string.
  // A byte that is not part of UTF-8 is carried as U+0000 and its two hex
  // digits, which no path holds: paths that differ only there, or in a
  // character that stands for a bad byte elsewhere (U+FFFD), or in the
  // escape's text, stay apart.
  std::string odd = out_dir_ + "/a \"b\"\\c\nd \xff.pkg";
  const std::pair<std::string, std::string> names[] = {
      {"a\xff.pkg", "a" + carried_byte("ff") + ".pkg"},
      {"a\xfe.pkg", "a" + carried_byte("fe") + ".pkg"},
      {"a\xef\xbf\xbd.pkg", "a\xef\xbf\xbd.pkg"},
      {"a\\u0000ff.pkg", "a\\u0000ff.pkg"},
      // A sequence cut short, and one that encodes a surrogate: each byte alone.
      {"a\xc3.\xed\xa0\x80", "a" + carried_byte("c3") + "." + carried_byte("ed") +
                                 carried_byte("a0") + carried_byte("80")},
  };
  write_file(odd, package_bytes(contents));
  std::string missing = out_dir_ + "/missing.pkg";
  std::vector<std::string> args = {"info", "--json", package_, missing, odd};
  for (const auto& name : names) {
    write_file(out_dir_ + "/" + name.first, package_bytes(contents));
    args.push_back(out_dir_ + "/" + name.first);
  }

  run_result r = run_package_tool(args);

  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "delta-package: " + missing + ": No such file or directory\n");
  std::vector<json> objects;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    objects.push_back(json::parse(line, nullptr, false));
  }
  ASSERT_EQ(objects.size(), 3u + std::size(names)) << r.out;
  EXPECT_EQ(objects[0]["package"], package_);
  EXPECT_EQ(objects[0]["complete"], true);
  EXPECT_EQ(objects[1]["package"], missing);
  EXPECT_EQ(objects[1]["complete"], false);
  EXPECT_EQ(objects[2]["package"], out_dir_ + "/a \"b\"\\c\nd " + carried_byte("ff") + ".pkg");
  EXPECT_EQ(objects[2]["complete"], true);
  for (size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(objects[3 + i]["package"], out_dir_ + "/" + names[i].second) << names[i].first;
  }

  r = run_package_tool({"info", package_, package_});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::string one = run_package_tool({"info", package_}).out;
  EXPECT_EQ(r.out, one + "\n" + one);
}

// The README's pipeline line in a plain sh, under xargs -P: it passes
// complete packages and nothing else, whatever info printed.
TEST_F(PackageTool, ReadmePipelineLine) {
  if (access("/usr/bin/jq", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/jq";
  package_spec contents;
  contents.segments = {pattern(10, 17), "", "", pattern(3, 18)};
  std::string whole = package_bytes(contents);
  write_file(package_, whole);
  write_file(out_dir_ + "/empty.pkg", "");
  write_file(out_dir_ + "/cut.pkg", whole.substr(0, whole.size() - 1));
  write_file(out_dir_ + "/magic.pkg", "XXXX" + whole.substr(4));
  // As the README shows it, with the packages as the shell's arguments.
  const std::string line =
      "printf '%s\\0' \"$@\" | xargs -0 -P 4 -n 25 delta-package info --json |\n"
      "  jq -es --argjson n \"$#\" 'length == $n and all(.complete)' >/dev/null || exit 1";
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{package_}, 0},
      {{package_, package_}, 0},
      {{out_dir_ + "/missing.pkg"}, 1},
      {{out_dir_ + "/empty.pkg"}, 1},
      {{out_dir_}, 1},
      {{out_dir_ + "/magic.pkg"}, 1},
      {{out_dir_ + "/cut.pkg"}, 1},
      {{package_, out_dir_ + "/missing.pkg"}, 1},
      // More than one run of 25: three runs, one with the cut package last.
      {std::vector<std::string>(60, package_), 0},
      {[&] {
         std::vector<std::string> many(59, package_);
         many.push_back(out_dir_ + "/cut.pkg");
         return many;
       }(),
       1},
  };
  // The tool as the line names it, on the PATH: itself, or a script that
  // starts it through the emulator.
  std::string tool_dir = fs::path(FOTA_PACKAGE_TOOL_EXE).parent_path().string();
  if (!launcher().empty()) {
    tool_dir = out_dir_ + "/bin";
    fs::create_directories(tool_dir);
    write_file(tool_dir + "/delta-package",
               "#!/bin/sh\nexec " + launcher() + " " + FOTA_PACKAGE_TOOL_EXE + " \"$@\"\n");
    fs::permissions(tool_dir + "/delta-package", fs::perms::owner_all);
  }
  for (const auto& [packages, status] : cases) {
    std::vector<std::string> args = {"-c", "PATH=" + tool_dir + ":$PATH; " + line, "sh"};
    args.insert(args.end(), packages.begin(), packages.end());
    run_result r = run_host("/bin/sh", args);
    EXPECT_EQ(r.status, status) << packages.back() << "\n" << r.err;
  }

  // A run killed before it lists its packages (here the second of three,
  // whose batch holds DIE): xargs starts no more, and the complete objects
  // that jq does read must not pass for all the packages.
  std::string dying_dir = out_dir_ + "/dying";
  fs::create_directories(dying_dir);
  write_file(dying_dir + "/delta-package",
             "#!/bin/sh\nfor a; do [ \"$a\" = DIE ] && kill -KILL $$; done\nexec " + tool_dir +
                 "/delta-package \"$@\"\n");
  fs::permissions(dying_dir + "/delta-package", fs::perms::owner_all);
  std::vector<std::string> args = {"-c", "PATH=" + dying_dir + ":$PATH; " + line, "sh"};
  for (int i = 0; i < 60; ++i) args.push_back(i == 30 ? "DIE" : package_);
  EXPECT_EQ(run_host("/bin/sh", args).status, 1) << "a killed run passed for complete packages";
}

TEST_F(PackageTool, ExtractNeedsAnExistingDirectory) {
  package_spec contents;
  contents.segments = {pattern(10, 20), "", "", ""};
  write_file(package_, package_bytes(contents));
  std::string missing = out_dir_ + "/missing";
  std::string file = out_dir_ + "/a-file";
  write_file(file, "x");

  run_result r = run_package_tool({"extract", package_, missing});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "delta-package: " + missing + ": No such file or directory\n");
  EXPECT_FALSE(exists(missing)) << "the directory is never created";

  // What stands where the directory should is named by its kind, as info
  // names an input's.
  std::string fifo = out_dir_ + "/a-fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0) << std::strerror(errno);
  for (const auto& [path, kind] : {std::pair<std::string, std::string>{file, "a regular file"},
                                   {fifo, "a FIFO"},
                                   {"/dev/null", "a character device"}}) {
    r = run_package_tool({"extract", package_, path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "delta-package: " + path + ": " + kind + ", not a directory\n");
  }
  EXPECT_EQ(read_file(file), "x");
  fs::remove(fifo);

  // A folder that this user may not write in is named as what refused.
  if (!can_drop_file_access()) return;
  ASSERT_EQ(chmod(out_dir_.c_str(), 0555), 0) << std::strerror(errno);
  r = run_without_file_access(FOTA_PACKAGE_TOOL_EXE, {"extract", package_, out_dir_});
  chmod(out_dir_.c_str(), 0755);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "delta-package: " + out_dir_ + ": Permission denied\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(dir_files(out_dir_), (std::map<std::string, std::string>{{"a-file", "x"}}));
}

// Runs the host tool with standard error on a new terminal; returns its
// exit status and what the terminal showed.
std::pair<int, std::string> run_on_terminal(const std::vector<std::string>& args) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  EXPECT_GE(master, 0) << std::strerror(errno);
  if (master < 0) return {-1, ""};
  unique_fd master_fd(master);
  EXPECT_EQ(grantpt(master), 0) << std::strerror(errno);
  EXPECT_EQ(unlockpt(master), 0) << std::strerror(errno);
  std::string terminal = ptsname(master);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, terminal.c_str(), O_RDWR | O_NOCTTY, 0);
  pid_t pid = spawn(FOTA_PACKAGE_TOOL_EXE, args, &actions);
  posix_spawn_file_actions_destroy(&actions);
  if (pid <= 0) return {-1, ""};

  // Once the tool has exited and its end of the terminal is closed, reads
  // return what is left, then fail with EIO.
  std::string shown;
  char buf[4096];
  for (ssize_t n; (n = read(master, buf, sizeof(buf))) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    shown.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), shown};
}

struct progress_case {
  const char* name;
  std::vector<std::string>
      args;  // {P} the package, {D} the output folder, {S} the staging directory
  int status;
  std::string last;  // the final count: "N of TOTAL bytes (P%)"
};

void PrintTo(const progress_case& c, std::ostream* os) { *os << c.name; }

const progress_case kProgressCases[] = {
    {"Extract", {"extract", "{P}", "{D}"}, 0, "6291459 of 6291459 bytes (100%)"},
    // The package as written: header, segments and trailing bytes.
    {"Create", {"create", "{D}/new.pkg", "{D}/kernel.img"}, 0, "6291492 of 6291492 bytes (100%)"},
    {"Verify", {"verify", "{P}", "{S}"}, 0, "6291459 of 6291459 bytes (100%)"},
    // A delta file of the wrong size is never read: the meter counts only
    // what was compared.
    {"VerifyWrongSize", {"verify", "{P}", "{S}", "sbl"}, 1, "6291456 of 6291459 bytes ( 99%)"},
};

class ProgressOnTerminal : public PackageTool,
                           public ::testing::WithParamInterface<progress_case> {};

// On a terminal, standard error shows the bytes done, the total and the rate,
// redrawn in place, and ends on the count of bytes gone through.
TEST_P(ProgressOnTerminal, EndsOnTheBytesDone) {
  const progress_case& c = GetParam();
  package_spec contents;
  contents.segments = {pattern(6 << 20, 24), "", pattern(3, 25), ""};
  write_file(package_, package_bytes(contents));
  write_file(out_dir_ + "/kernel.img", contents.segments[0]);
  ASSERT_EQ(run_stage({package_}).status, 0);
  std::vector<std::string> args;
  for (const std::string& arg : c.args) {
    if (arg == "sbl") {
      fs::resize_file(kSblDelta, 2);
      continue;
    }
    args.push_back(
        substitute(substitute(substitute(arg, "{P}", package_), "{D}", out_dir_), "{S}", kFota));
  }

  auto [status, shown] = run_on_terminal(args);

  EXPECT_EQ(status, c.status);
  EXPECT_TRUE(shown.starts_with("\r")) << shown;
  // The terminal ends the line with "\r\n"; the final count is drawn after
  // the "\r" before it.
  std::string drawn = shown.substr(0, shown.find_last_not_of("\r\n") + 1);
  EXPECT_TRUE(drawn.substr(drawn.rfind('\r') + 1).starts_with(c.last)) << shown;
  EXPECT_NE(shown.find(" MiB/s"), std::string::npos) << shown;
  EXPECT_TRUE(shown.ends_with("\n")) << shown;
}

INSTANTIATE_TEST_SUITE_P(Commands, ProgressOnTerminal, ::testing::ValuesIn(kProgressCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct odd_input_case {
  const char* name;
  // {F} a FIFO, {K} a socket, {P} a complete package, {D} a folder, {S} staging
  std::vector<std::string> args;
  int status;
  std::string err;   // {F}, {K} and {P} as in `args`
  bool json_object;  // standard output holds one JSON object
};

void PrintTo(const odd_input_case& c, std::ostream* os) { *os << c.name; }

const odd_input_case kOddInputs[] = {
    {"InfoFifo", {"info", "{F}"}, 1, "delta-package: {F}: a FIFO, not a regular file\n", false},
    {"InfoJsonFifo",
     {"info", "--json", "{F}"},
     1,
     "delta-package: {F}: a FIFO, not a regular file\n",
     true},
    {"InfoCharacterDevice",
     {"info", "/dev/zero"},
     1,
     "delta-package: /dev/zero: a character device, not a regular file\n",
     false},
    {"ExtractFifo",
     {"extract", "{F}", "{D}"},
     1,
     "delta-package: {F}: a FIFO, not a regular file\n",
     false},
    {"VerifyFifo",
     {"verify", "--json", "{F}", "{S}"},
     2,
     "delta-package: {F}: a FIFO, not a regular file\n",
     true},
    {"CreateFromFifo",
     {"create", "{D}/new.pkg", "{P}", "{F}"},
     1,
     "delta-package: {F}: a FIFO, not a regular file\n",
     false},
    {"CreateFromDevZero",
     {"create", "{D}/new.pkg", "/dev/zero"},
     1,
     "delta-package: /dev/zero: a character device, not a regular file\n",
     false},
    // A socket cannot even be opened: it is refused by its kind all the same.
    {"InfoJsonSocket",
     {"info", "--json", "{K}"},
     1,
     "delta-package: {K}: a socket, not a regular file\n",
     true},
    {"CreateFromSocket",
     {"create", "{D}/new.pkg", "{P}", "{K}"},
     1,
     "delta-package: {K}: a socket, not a regular file\n",
     false},
};

class OddInput : public PackageTool, public ::testing::WithParamInterface<odd_input_case> {};

// Nothing waits on a FIFO with no writer: the type is checked on a
// descriptor opened without blocking, and anything but a regular file is
// refused with one line. A hang ends in timeout's 124.
TEST_P(OddInput, RefusedWithoutWaiting) {
  const odd_input_case& c = GetParam();
  package_spec contents;
  contents.segments = {pattern(10, 26), "", "", ""};
  write_file(package_, package_bytes(contents));
  std::string fifo = out_dir_ + "/segment.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0) << std::strerror(errno);
  // A socket's file stays when the socket is closed.
  std::string socket_path = out_dir_ + "/segment.sock";
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof(address.sun_path)) << socket_path;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  {
    unique_fd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(sock.ok()) << std::strerror(errno);
    ASSERT_EQ(bind(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0)
        << std::strerror(errno);
  }
  auto paths = [&](const std::string& text) {
    std::string out = substitute(substitute(text, "{F}", fifo), "{K}", socket_path);
    out = substitute(substitute(out, "{P}", package_), "{D}", out_dir_);
    return substitute(out, "{S}", kFota);
  };
  std::vector<std::string> args = {"20"};
  if (!launcher().empty()) args.push_back(launcher());
  args.push_back(FOTA_PACKAGE_TOOL_EXE);
  for (const std::string& arg : c.args) args.push_back(paths(arg));

  run_result r = run_host("/usr/bin/timeout", args);

  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.err, paths(c.err));
  if (c.json_object) {
    EXPECT_TRUE(json::parse(r.out, nullptr, false).is_object()) << r.out;
  } else {
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(exists(out_dir_ + "/new.pkg"));
}

INSTANTIATE_TEST_SUITE_P(Inputs, OddInput, ::testing::ValuesIn(kOddInputs),
                         [](const auto& info) { return std::string(info.param.name); });

// -d and -t are decimal, a leading zero included, or hexadecimal after 0x.
TEST_F(PackageTool, CreateReadsCountsAsDecimal) {
  std::string kernel = out_dir_ + "/kernel.img";
  write_file(kernel, "k");
  const std::pair<std::string, uint32_t> cases[] = {
      {"010", 10}, {"08", 8}, {"0", 0}, {"0x10", 16}, {"0X1f", 31}, {"4096", 4096},
  };
  for (const auto& [text, value] : cases) {
    SCOPED_TRACE(text);
    std::string output = out_dir_ + "/counts.pkg";
    run_result r = run_package_tool({"create", "-f", "-d", text, "-t", text, output, kernel});
    ASSERT_EQ(r.status, 0) << r.err;
    json info = json::parse(run_package_tool({"info", "--json", output}).out, nullptr, false);
    EXPECT_EQ(info["data_offset"], value);
    EXPECT_EQ(info["trailing"], value);
  }
}

// A path that holds a newline or other control bytes stays on its one line
// of standard error, escaped as verify's listing shows names.
TEST_F(PackageTool, PathsInLinesAreEscaped) {
  std::string odd = out_dir_ + "/a\nb\x1b[2J\\c";
  std::string shown = out_dir_ + "/a\\x0ab\\x1b[2J\\\\c";
  for (std::string command : {"info", "extract", "verify"}) {
    std::vector<std::string> args = {command, odd};
    if (command != "info") args.push_back(out_dir_);
    run_result r = run_package_tool(args);
    EXPECT_EQ(r.err, "delta-package: " + shown + ": No such file or directory\n") << command;
  }
}

// Help fits a terminal of 80 columns.
void expect_lines_fit(const std::string& text) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(line.size(), 80u) << line;
  }
}

// fota-status answers --help and --version as delta-package does: --help
// describes each command, also after it; a usage error is one line and the
// way to the help.
TEST_F(PackageTool, StatusToolHelpAndVersion) {
  const std::pair<std::vector<std::string>, std::string> helps[] = {
      {{"--help"}, "usage: fota-status read\n"},
      {{"-h"}, "usage: fota-status read\n"},
      {{"--help", "read"}, "usage: fota-status read\n"},
      {{"read", "--help"}, "usage: fota-status read\n\n"},
      {{"read", "-h"}, "usage: fota-status read\n\n"},
      {{"remove", "--help"},
       "usage: fota-status remove all|kernel|platform|sbl|modem|dm-config\n\n"},
      {{"remove", "all", "--help"},
       "usage: fota-status remove all|kernel|platform|sbl|modem|dm-config\n\n"},
  };
  for (const auto& [args, starts] : helps) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    run_result r = run_status(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with(starts)) << r.out;
    EXPECT_EQ(r.err, "");
    expect_lines_fit(r.out);
  }
  // The whole help names every command and every kind, and what each prints.
  std::string help = run_status({"--help"}).out;
  for (const char* word : {"read", "remove", "status: N", "remove: 0", "all", "kernel", "platform",
                           "sbl", "modem", "dm-config", "--version"}) {
    EXPECT_NE(help.find(word), std::string::npos) << word;
  }
  run_result r = run_status({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "fota-status 1.0.0\n");
  // A usage error names what was wrong in one line, then the way to the help.
  const std::pair<std::vector<std::string>, std::string> wrong[] = {
      {{"--frob"}, "fota-status: unknown option '--frob'\nTry 'fota-status --help'.\n"},
      {{"bogus"}, "fota-status: unknown command 'bogus'\nTry 'fota-status --help'.\n"},
      {{}, "fota-status: no command given\nTry 'fota-status --help'.\n"},
      {{"remove", "everything"},
       "fota-status: unknown kind 'everything'\nTry 'fota-status remove --help'.\n"},
      {{"remove"}, "fota-status: remove takes one kind\nTry 'fota-status remove --help'.\n"},
      {{"read", "now"}, "fota-status: read takes no argument\nTry 'fota-status read --help'.\n"},
      {{"--version", "now"},
       "fota-status: --version takes no argument\nTry 'fota-status --help'.\n"},
      {{"bad\nname"}, "fota-status: unknown command 'bad\\x0aname'\nTry 'fota-status --help'.\n"},
  };
  for (const auto& [args, err] : wrong) {
    r = run_status(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
  }
}

struct usage_case {
  std::vector<std::string> args;
  int status;
  std::string out_starts;  // "" means nothing at all
  std::string err;         // all of standard error
};

TEST_F(PackageTool, HelpAndUsageErrors) {
  const std::string any = "usage: delta-package info [--json] PKG...\n       delta-package extract";
  const std::string info = "usage: delta-package info [--json] PKG...\n\n";
  const std::string extract = "usage: delta-package extract PKG DIR\n\n";
  const std::string verify = "usage: delta-package verify [--json] PKG DIR\n\n";
  const std::string create =
      "usage: delta-package create [-f] [-d DATA_OFFSET] [-t TRAILING] OUTPUT";
  const std::string out = scratch_dir() + "/never-made.pkg";
  // A usage error: one line saying what was wrong, then the way to the help
  // of the command it was given to.
  auto wrong = [&any](const std::string& problem, const std::string& usage) {
    std::string command = usage == any ? "" : usage.substr(21, usage.find(' ', 21) - 20);
    return "delta-package: " + problem + "\nTry 'delta-package " + command + "--help'.\n";
  };
  const usage_case cases[] = {
      // Help goes to standard output, exit 0, at every level.
      {{"--help"}, 0, any, ""},
      {{"-h"}, 0, any, ""},
      {{"info", "--help"}, 0, info, ""},
      {{"info", "-h", package_}, 0, info, ""},
      {{"extract", "--help"}, 0, extract, ""},
      {{"extract", "-h"}, 0, extract, ""},
      {{"create", "--help"}, 0, create, ""},
      {{"create", "-h"}, 0, create, ""},
      {{"verify", "--help"}, 0, verify, ""},
      {{"verify", "-h"}, 0, verify, ""},
      // --help after a command's arguments is that command's help.
      {{"extract", package_, out_dir_, "--help"}, 0, extract, ""},
      {{"verify", "--json", package_, out_dir_, "--help"}, 0, verify, ""},
      {{"create", out, "--help"}, 0, create, ""},
      {{"--version"}, 0, "delta-package 1.0.0\n", ""},
      // Usage errors: what was wrong, the usage text on standard error, exit 2.
      {{}, 2, "", wrong("no command given", any)},
      {{"list", package_}, 2, "", wrong("unknown command 'list'", any)},
      {{"--frob"}, 2, "", wrong("unknown option '--frob'", any)},
      {{"info"}, 2, "", wrong("info takes at least one PKG", info)},
      {{"info", "--xml", package_}, 2, "", wrong("unknown option '--xml'", info)},
      {{"info", "--json=1", package_}, 2, "", wrong("option '--json' takes no value", info)},
      {{"info", "-j", package_}, 2, "", wrong("unknown option '-j'", info)},
      {{"extract", package_}, 2, "", wrong("extract takes PKG and DIR", extract)},
      {{"extract", package_, out_dir_, "more"}, 2, "", wrong("extract takes PKG and DIR", extract)},
      {{"extract", "-x", package_, out_dir_}, 2, "", wrong("unknown option '-x'", extract)},
      {{"verify", package_}, 2, "", wrong("verify takes PKG and DIR", verify)},
      {{"verify", "--xml", package_, out_dir_}, 2, "", wrong("unknown option '--xml'", verify)},
      {{"create"}, 2, "", wrong("create takes OUTPUT and up to four segment files", create)},
      {{"create", "-d", "abc", out}, 2, "", wrong("-d: 'abc' is not a number", create)},
      {{"create", "-d", "-1", out}, 2, "", wrong("-d: '-1' is not a number", create)},
      {{"create", "-d", "+1", out}, 2, "", wrong("-d: '+1' is not a number", create)},
      {{"create", "-d", " 1", out}, 2, "", wrong("-d: ' 1' is not a number", create)},
      {{"create", "-d", "0x", out}, 2, "", wrong("-d: '0x' is not a number", create)},
      {{"create", "-d", "1k", out}, 2, "", wrong("-d: '1k' is not a number", create)},
      {{"create", "-t", "4294967296", out},
       2,
       "",
       wrong("-t: '4294967296' is larger than 4294967295", create)},
      {{"create", "-t", "0x100000000", out},
       2,
       "",
       wrong("-t: '0x100000000' is larger than 4294967295", create)},
      {{"create", out, "-d"}, 2, "", wrong("option '-d' needs a value", create)},
      {{"create", out, "k", "p", "s", "m", "extra"},
       2,
       "",
       wrong("create takes OUTPUT and up to four segment files", create)},
  };
  for (const usage_case& c : cases) {
    std::string command;
    for (const std::string& arg : c.args) command += " " + arg;
    SCOPED_TRACE("delta-package" + command);
    run_result r = run_package_tool(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(c.out_starts.empty() ? r.out.empty() : r.out.starts_with(c.out_starts)) << r.out;
    EXPECT_EQ(r.err, c.err);
    if (c.status == 0) expect_lines_fit(r.out);
    EXPECT_FALSE(exists(out));
  }
}

}  // namespace

// Extract into a folder that an earlier extract filled to the last page, or
// to the last inode: the earlier delta files go before the new record's room
// is counted, so the rerun is not stuck behind them.
TEST_F(PackageTool, ExtractOnAFullDiskFreesTheEarlierSetFirst) {
  struct full_case {
    const char* options;
    bool inodes;  // every inode taken too, by empty files
  };
  for (const full_case& c :
       {full_case{"size=1m,mode=0755", false}, full_case{"size=4m,nr_inodes=24,mode=0755", true}}) {
    SCOPED_TRACE(c.options);
    scoped_mount disk("fota-test", out_dir_, "tmpfs", 0, c.options);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system: " << disk.error();
    package_spec earlier;
    earlier.segments = {pattern(300 << 10, 21), "", pattern(10, 22), ""};
    write_file(package_, package_bytes(earlier));
    ASSERT_EQ(run_package_tool({"extract", package_, out_dir_}).status, 0);
    // Every page left taken, and with `inodes` every inode.
    std::string page(4096, 'f');
    for (int i = 0; i < 64; ++i) {
      unique_fd fd(open_retry((out_dir_ + "/filler." + std::to_string(i)).c_str(),
                              O_WRONLY | O_CREAT | O_EXCL, 0644));
      if (!fd.ok()) break;
      bool wrote = false;
      while (write_fully(fd.get(), page.data(), page.size()) > 0) wrote = true;
      if (!wrote && !c.inodes) break;
    }
    package_spec newer;
    newer.segments = {"", "", pattern(4, 23), ""};
    write_file(package_, package_bytes(newer));

    run_result r = run_package_tool({"extract", package_, out_dir_});

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(out_dir_ + "/delta.Sbl"), newer.segments[2]);
    EXPECT_FALSE(exists(out_dir_ + "/delta.zImage"));
    EXPECT_EQ(read_file(out_dir_ + "/" + status_record_name), initial_status_record());
  }
}

// The new record keeps the earlier one's owner and group where the user may
// give them; one who may not (no CAP_CHOWN, not in the record's group) still
// gets a record, with their own.
TEST_F(PackageTool, ExtractByAUserWhoCannotGiveTheRecordsOwner) {
  if (!can_drop_file_access()) GTEST_SKIP() << "no setpriv that drops capabilities here";
  package_spec contents;
  contents.segments = {pattern(100, 24), "", "", ""};
  write_file(package_, package_bytes(contents));
  ASSERT_EQ(run_package_tool({"extract", package_, out_dir_}).status, 0);
  std::string record = out_dir_ + "/" + status_record_name;
  ASSERT_EQ(chown(record.c_str(), 0, 1000), 0) << std::strerror(errno);

  run_result r =
      run_without_file_access(FOTA_PACKAGE_TOOL_EXE, {"extract", package_, out_dir_}, true);

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(record), initial_status_record());
  EXPECT_FALSE(exists(out_dir_ + "/" + status_record_temporary_name));
}

// What cannot be cleared from the new record's name stops extract before it
// removes or copies anything, as it stops a staging run: the earlier delta
// file stays, beside the emptied record.
TEST_F(PackageTool, ExtractStopsBeforeTheCopyAtANewRecordNameItCannotClear) {
  package_spec earlier;
  earlier.segments = {pattern(100, 25), "", "", ""};
  write_file(package_, package_bytes(earlier));
  ASSERT_EQ(run_package_tool({"extract", package_, out_dir_}).status, 0);
  package_spec newer;
  newer.segments = {pattern(200, 26), "", "", ""};
  write_file(package_, package_bytes(newer));
  std::string temporary = out_dir_ + "/" + status_record_temporary_name;
  write_file(temporary, "kept");
  if (set_immutable(temporary, true) != 0) GTEST_SKIP() << "no immutable files here";

  run_result r = run_package_tool({"extract", package_, out_dir_});
  set_immutable(temporary, false);

  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "delta-package: " + temporary + ": Operation not permitted\n");
  EXPECT_EQ(read_file(out_dir_ + "/delta.zImage"), earlier.segments[0])
      << "removed or copied before the record's name was clear";
  EXPECT_EQ(read_file(out_dir_ + "/" + status_record_name), "");
}
