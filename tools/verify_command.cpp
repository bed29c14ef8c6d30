// delta-package verify: whether a staging directory, pulled from a phone,
// holds exactly what a complete run of fota-stage leaves for a package. Only
// the names the device tool owns are judged; every one is opened relative to
// the directory without following a link, and compared through one fixed
// pair of buffers with 64-bit positions.

#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "delta_package.h"
#include "file_io.h"
#include "package_info.h"
#include "progress_meter.h"
#include "staging_dir.h"
#include "staging_lock_check.h"
#include "subcommands.h"

namespace {

using nlohmann::ordered_json;

constexpr const char* kVerifyUsage =
    "usage: delta-package verify [--json] PKG DIR\n"
    "\n"
    "Checks whether the directory DIR (a phone's /data/fota, pulled with adb) holds\n"
    "exactly what a complete run of fota-stage leaves for the delta package PKG: the\n"
    "delta file of each non-empty segment byte for byte and none of an empty one,\n"
    "the initial update status record fota.status, the empty placeholders fota_Sbl,\n"
    "fota_zImage and fota_modem, and none of the temporary names (delta.zImage.tmp,\n"
    "..., fota.status.tmp) left by an interrupted run. These are judged by name;\n"
    "other files in DIR are listed and do not count, and a DIR that cannot be listed\n"
    "changes nothing but that. No link is followed. Every name gets a verdict; one\n"
    "that cannot be read gets its own, with the reason. A fota.lock that fota-stage\n"
    "would refuse (another owner, a second name, not a regular file, a mode other\n"
    "than 0600) is trouble: DIR cannot be staged again until it is removed. Prints a\n"
    "table, or with --json one JSON object, also when nothing could be checked. On a\n"
    "terminal, standard error shows the progress. Exit status as cmp's: 0 when DIR\n"
    "is as staged, 1 when it is not, 2 when something could not be checked (PKG,\n"
    "which must be a complete delta package, DIR, or a name) or fota.lock would be\n"
    "refused, and for a usage error.\n";

// The verdicts, as the fixed words of the JSON output.
enum class verdict {
  exact,
  missing,
  unexpected,
  size,
  differs,
  initial,
  status,
  not_a_record,
  empty,
  not_empty,
  leftover,
  not_regular,
  unreadable,
  other,
  refused_lock,
};

constexpr const char* kVerdictWords[] = {
    "exact",    "missing",     "unexpected",   "size",  "differs",
    "initial",  "status",      "not_a_record", "empty", "not_empty",
    "leftover", "not_regular", "unreadable",   "other", "refused_lock",
};

// Whether a name with this verdict is as a complete run leaves it.
bool as_staged(verdict v) {
  return v == verdict::exact || v == verdict::initial || v == verdict::empty || v == verdict::other;
}

// One name of the directory and what was found there. Numbers below 0 are
// not shown.
struct judged_name {
  std::string name;
  verdict v;
  int64_t size = -1;
  int64_t want_size = -1;
  int64_t first_difference = -1;
  bool has_status = false;
  int32_t status = 0;
  // The kind of a non-regular entry, why a record is not the initial one,
  // or why a name could not be read.
  std::string detail;
  std::string problem_line;  // the line for a name that could not be read, printed at the end
};

// What the judging found beyond the names' verdicts.
struct verify_outcome {
  int wrong = 0;              // names not as a complete run leaves them
  int unreadable = 0;         // names that could not be read
  bool refused_lock = false;  // fota-stage would refuse the lock file
  std::string problem;        // why the other names could not be listed; "" when they were
};

// A file's bytes compared against a segment: one buffer for each, reused.
struct compare_buffers {
  static constexpr size_t kSize = 1 << 20;
  std::unique_ptr<unsigned char, decltype(&std::free)> package{nullptr, &std::free};
  std::unique_ptr<unsigned char, decltype(&std::free)> file{nullptr, &std::free};
};

// Gives `j` the verdict `unreadable` for `reason`, with the line that names
// `dir`/`j->name`.
void judge_unreadable(const char* dir, judged_name* j, const std::string& reason) {
  j->v = verdict::unreadable;
  j->detail = reason;
  j->problem_line = problem_line(path_in(dir, j->name), reason);
}

// Opens `name` in `dir` for reading without following a link. Sets `*fd`
// and `*st` for a regular file; otherwise gives the verdict `missing`,
// `not_regular` or `unreadable` and leaves `*fd` closed.
void open_judged(int dir, const char* dir_path, judged_name* j, unique_fd* fd, struct stat* st) {
  struct stat link_st;
  if (fstatat(dir, j->name.c_str(), &link_st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) {
      j->v = verdict::missing;
    } else {
      judge_unreadable(dir_path, j, std::strerror(errno));
    }
    return;
  }
  if (!S_ISREG(link_st.st_mode)) {
    j->v = verdict::not_regular;
    j->detail = file_kind(link_st.st_mode);
    return;
  }
  fd->reset(open_retry_at(dir, j->name.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd->ok() || fstat(fd->get(), st) != 0) {
    fd->reset();
    judge_unreadable(dir_path, j, std::strerror(errno));
    return;
  }
  if (!S_ISREG(st->st_mode)) {
    fd->reset();
    j->v = verdict::not_regular;
    j->detail = file_kind(st->st_mode);
  }
}

// Compares the regular file `fd` of the right size with `size` bytes at
// `position` of the package: `exact`, `differs` from the first byte that
// differs, or `unreadable` when a read failed. Adds the bytes compared to
// the meter.
void compare_with_segment(int package, uint64_t position, uint32_t size, int fd,
                          compare_buffers* buffers, progress_meter* meter, const char* pkg_path,
                          const char* dir_path, judged_name* j) {
  j->v = verdict::exact;
  uint64_t done = 0;
  while (done < size) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(size - done, compare_buffers::kSize));
    int64_t want = pread_fully(package, buffers->package.get(), chunk, position + done);
    if (want != static_cast<int64_t>(chunk)) {
      const char* reason = want < 0 ? std::strerror(errno) : "file changed while read";
      j->v = verdict::unreadable;
      j->detail = std::string("the package: ") + reason;
      j->problem_line = problem_line(pkg_path, reason);
      break;
    }
    int64_t got = pread_fully(fd, buffers->file.get(), chunk, done);
    if (got != static_cast<int64_t>(chunk)) {
      judge_unreadable(dir_path, j, got < 0 ? std::strerror(errno) : "file changed while read");
      break;
    }
    if (std::memcmp(buffers->package.get(), buffers->file.get(), chunk) != 0) {
      auto [at, unused] =
          std::mismatch(buffers->file.get(), buffers->file.get() + chunk, buffers->package.get());
      j->v = verdict::differs;
      j->first_difference = static_cast<int64_t>(done) + (at - buffers->file.get());
      done += chunk;
      break;
    }
    done += chunk;
    if (meter->on_terminal) report_progress(done, meter);
  }
  meter->before += done;
}

// Judges the delta file of segment `i`.
void judge_delta_file(int dir, const char* dir_path, int package, const package_info& info, int i,
                      compare_buffers* buffers, progress_meter* meter, const char* pkg_path,
                      judged_name* j) {
  j->name = delta_segment_table[i].delta_file;
  j->want_size = info.layout.size[i];
  unique_fd fd;
  struct stat st;
  open_judged(dir, dir_path, j, &fd, &st);
  if (!fd.ok()) {
    // No file is exactly what an empty segment leaves.
    if (j->v == verdict::missing && info.layout.size[i] == 0) j->v = verdict::exact;
    return;
  }
  j->size = st.st_size;
  if (info.layout.size[i] == 0) {
    j->v = verdict::unexpected;
  } else if (j->size != j->want_size) {
    j->v = verdict::size;
  } else {
    compare_with_segment(package, info.layout.offset[i], info.layout.size[i], fd.get(), buffers,
                         meter, pkg_path, dir_path, j);
  }
}

// Why a valid record is not the initial one: its size, or a reserved byte
// that is not zero; "" when it is.
std::string record_difference(const header_page& page, int64_t size) {
  if (size != sizeof(page)) {
    return std::to_string(size) + " bytes, a record is " + std::to_string(sizeof(page));
  }
  for (size_t i = 0; i < sizeof(page.reserved); ++i) {
    if (page.reserved[i] == 0) continue;
    char text[64];
    std::snprintf(text, sizeof(text), "reserved byte %zu is 0x%02x, not 0",
                  offsetof(header_page, reserved) + i, page.reserved[i]);
    return text;
  }
  return "";
}

// Judges fota.status against the record a run writes.
void judge_status_record(int dir, const char* dir_path, judged_name* j) {
  j->name = "fota.status";
  unique_fd fd;
  struct stat st;
  open_judged(dir, dir_path, j, &fd, &st);
  if (!fd.ok()) return;
  j->size = st.st_size;
  header_page page{};
  int64_t got = pread_fully(fd.get(), &page, sizeof(page), 0);
  if (got < 0) return judge_unreadable(dir_path, j, std::strerror(errno));
  constexpr int64_t kStatusEnd = offsetof(header_page, status) + sizeof(page.status);
  if (got < kStatusEnd) {
    j->v = verdict::not_a_record;
    j->detail = "too short: " + std::to_string(got) + (got == 1 ? " byte" : " bytes");
  } else if (std::memcmp(page.preamble, "FOTA", sizeof(page.preamble)) != 0) {
    j->v = verdict::not_a_record;
    j->detail =
        "preamble[" + shown_text(std::string_view(page.preamble, sizeof(page.preamble))) + "]";
  } else {
    j->has_status = true;
    j->status = page.status;
    j->detail = record_difference(page, st.st_size);
    j->v = page.status == 0 && j->detail.empty() ? verdict::initial : verdict::status;
  }
}

// Judges a placeholder image file, which a run leaves empty.
void judge_placeholder(int dir, const char* dir_path, const char* path, judged_name* j) {
  j->name = path;
  unique_fd fd;
  struct stat st;
  open_judged(dir, dir_path, j, &fd, &st);
  if (!fd.ok()) return;
  j->size = st.st_size;
  j->v = st.st_size == 0 ? verdict::empty : verdict::not_empty;
}

// Judges the temporary names of the delta files and the record, which only
// an interrupted run leaves: one that is there is `leftover`, with its size
// if it is a regular file; one that is not gets no verdict.
void judge_temporary_names(int dir, const char* dir_path, std::vector<judged_name>* judged) {
  std::vector<std::string> names;
  for (const delta_segment& segment : delta_segment_table) {
    names.push_back(std::string(segment.delta_file) + delta_temporary_suffix);
  }
  names.push_back(status_record_temporary_name);
  for (std::string& name : names) {
    judged_name j;
    j.name = std::move(name);
    struct stat st;
    if (fstatat(dir, j.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      judge_unreadable(dir_path, &j, std::strerror(errno));
    } else {
      j.v = verdict::leftover;
      if (S_ISREG(st.st_mode)) j.size = st.st_size;
    }
    judged->push_back(std::move(j));
  }
}

// Judges the lock file of staging runs, which holds nothing the updater
// reads: only one that fota-stage would refuse gets a verdict, as that
// directory cannot be staged again.
void judge_lock_file(int dir, const char* dir_path, std::vector<judged_name>* judged) {
  std::string reason = refused_lock_reason(dir);
  if (reason.empty()) return;
  judged_name j;
  j.name = staging_lock_name;
  j.v = verdict::refused_lock;
  j.detail = reason;
  j.problem_line = problem_line(path_in(dir_path, staging_lock_name), reason + kRefusedLockAdvice);
  judged->push_back(std::move(j));
}

// Whether `name` is the tool's: one that the checks above judge, or the
// lock file of staging runs, which holds nothing the updater reads.
bool is_tools_name(const std::string& name) {
  for (const delta_segment& segment : delta_segment_table) {
    if (name == segment.delta_file) return true;
    if (name == std::string(segment.delta_file) + delta_temporary_suffix) return true;
  }
  for (const char* path : placeholder_names) {
    if (name == path) return true;
  }
  return name == status_record_name || name == status_record_temporary_name ||
         name == staging_lock_name;
}

// Adds, sorted by name, every entry of `dir` that is not the tool's. Only
// this needs `dir` listed; the tool's names are judged by name. Returns "",
// or why `dir` could not be listed after printing it.
std::string list_other_names(int dir, const char* dir_path, std::vector<judged_name>* judged) {
  unique_fd listing(open_retry_at(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* stream = listing.ok() ? fdopendir(listing.get()) : nullptr;
  int error = errno;
  std::vector<std::string> names;
  if (stream != nullptr) {
    listing.release();  // the stream owns it now
    errno = 0;
    for (dirent* entry; (entry = readdir(stream)) != nullptr; errno = 0) {
      std::string name = entry->d_name;
      if (name != "." && name != ".." && !is_tools_name(name)) names.push_back(std::move(name));
    }
    error = errno;
    closedir(stream);
  }
  std::sort(names.begin(), names.end());
  for (std::string& name : names) {
    judged_name j;
    j.v = verdict::other;
    j.name = std::move(name);
    judged->push_back(std::move(j));
  }
  if (error == 0) return "";
  std::string problem = std::string("cannot list its other names: ") + std::strerror(error);
  print_problem(dir_path, problem);
  return problem;
}

// The verdict as a person reads it.
std::string verdict_text(const judged_name& j) {
  switch (j.v) {
    case verdict::exact:
      return j.want_size == 0 ? "absent, as its segment is empty" : "exact";
    case verdict::missing:
      return "missing";
    case verdict::unexpected:
      return "unexpected: " + std::to_string(j.size) + " bytes for an empty segment";
    case verdict::size:
      return "size " + std::to_string(j.size) + ", want " + std::to_string(j.want_size);
    case verdict::differs:
      return "differs from offset " + std::to_string(j.first_difference);
    case verdict::initial:
      return "initial";
    case verdict::status:
      return "status " + std::to_string(j.status) + (j.detail.empty() ? "" : ": " + j.detail);
    case verdict::not_a_record:
      return "not a status record: " + j.detail;
    case verdict::empty:
      return "empty";
    case verdict::not_empty:
      return std::to_string(j.size) + (j.size == 1 ? " byte" : " bytes");
    case verdict::leftover:
      return "left by an interrupted run";
    case verdict::not_regular:
      return j.detail;
    case verdict::unreadable:
      return "unreadable: " + j.detail;
    case verdict::other:
      return "not the tool's";
    case verdict::refused_lock:
      return "refused by fota-stage: " + j.detail;
  }
  return "";
}

// "1 name" or "N names".
std::string count_names(int count) {
  return std::to_string(count) + (count == 1 ? " name" : " names");
}

// The table, then one line with the outcome.
std::string verify_text(const char* package, const char* dir,
                        const std::vector<judged_name>& judged, const verify_outcome& outcome) {
  size_t width = 4;
  for (const judged_name& j : judged) width = std::max(width, shown_text(j.name).size());
  std::string text;
  append_format(&text, "     %-*s  %s\n", static_cast<int>(width), "name", "verdict");
  for (const judged_name& j : judged) {
    const char* mark = j.v == verdict::other                                        ? ""
                       : j.v == verdict::unreadable || j.v == verdict::refused_lock ? "ERR"
                       : as_staged(j.v)                                             ? "ok"
                                                                                    : "BAD";
    append_format(&text, "%-3s  %-*s  %s\n", mark, static_cast<int>(width),
                  shown_text(j.name).c_str(), verdict_text(j).c_str());
  }
  std::string shown_dir = shown_text(dir);
  std::string shown_package = shown_text(package);
  if (outcome.wrong > 0) {
    append_format(&text, "\nNOT as staged: %s in %s %s from what fota-stage leaves for %s",
                  count_names(outcome.wrong).c_str(), shown_dir.c_str(),
                  outcome.wrong == 1 ? "differs" : "differ", shown_package.c_str());
  } else if (outcome.unreadable > 0) {
    append_format(&text, "\ncould not tell whether %s holds what fota-stage leaves for %s",
                  shown_dir.c_str(), shown_package.c_str());
  } else if (outcome.refused_lock) {
    append_format(&text, "\n%s holds what fota-stage leaves for %s", shown_dir.c_str(),
                  shown_package.c_str());
  } else {
    append_format(&text, "\nas staged: %s holds what fota-stage leaves for %s", shown_dir.c_str(),
                  shown_package.c_str());
  }
  if (outcome.unreadable > 0) {
    append_format(&text, ": %s could not be read", count_names(outcome.unreadable).c_str());
  }
  if (!outcome.problem.empty()) append_format(&text, "; %s", outcome.problem.c_str());
  if (outcome.refused_lock) {
    bool only = outcome.wrong == 0 && outcome.unreadable == 0 && outcome.problem.empty();
    text += only ? ", but fota-stage would refuse its fota.lock"
                 : "; fota-stage would also refuse its fota.lock";
  }
  text += '\n';
  return text;
}

// true, false, or null when it could not be told. The other names do not
// count, so a listing that failed changes nothing.
ordered_json as_staged_json(const verify_outcome& outcome) {
  if (outcome.wrong > 0) return false;
  if (outcome.unreadable > 0 || outcome.refused_lock) return nullptr;
  return true;
}

std::string verify_json(const char* package, const char* dir,
                        const std::vector<judged_name>& judged, const verify_outcome& outcome) {
  ordered_json files = ordered_json::array();
  for (const judged_name& j : judged) {
    ordered_json file = {{"name", json_text(j.name)},
                         {"verdict", kVerdictWords[static_cast<int>(j.v)]}};
    if (j.size >= 0) file["size"] = j.size;
    if (j.want_size >= 0) file["want_size"] = j.want_size;
    if (j.first_difference >= 0) file["first_difference"] = j.first_difference;
    if (j.has_status) file["status"] = j.status;
    if (j.v == verdict::not_regular) file["kind"] = j.detail;
    if (!j.detail.empty() && j.v != verdict::not_regular) file["reason"] = j.detail;
    files.push_back(std::move(file));
  }
  return json_line(
      {{"package", json_text(package)},
       {"dir", json_text(dir)},
       {"as_staged", as_staged_json(outcome)},
       {"problem", outcome.problem.empty() ? ordered_json(nullptr) : ordered_json(outcome.problem)},
       {"problem_path",
        outcome.problem.empty() ? ordered_json(nullptr) : ordered_json(json_text(dir))},
       {"files", std::move(files)}});
}

// Judges every name and counts the outcome. Returns false after printing
// why the buffers could not be had.
bool judge_directory(int dir, const char* dir_path, int package, const package_info& info,
                     const char* pkg_path, std::vector<judged_name>* judged,
                     verify_outcome* outcome) {
  compare_buffers buffers;
  buffers.package.reset(static_cast<unsigned char*>(std::malloc(compare_buffers::kSize)));
  buffers.file.reset(static_cast<unsigned char*>(std::malloc(compare_buffers::kSize)));
  if (!buffers.package || !buffers.file) {
    write_error_line(std::string(kToolName) + ": " + std::strerror(errno) + "\n");
    return false;
  }
  uint64_t total = 0;
  for (uint32_t size : info.layout.size) total += size;
  progress_meter meter;
  start_progress(&meter, total);
  judged->resize(kDeltaSegmentCount + 1 + std::size(placeholder_names));
  for (int i = 0; i < kDeltaSegmentCount; ++i) {
    judge_delta_file(dir, dir_path, package, info, i, &buffers, &meter, pkg_path, &(*judged)[i]);
  }
  finish_progress(&meter);
  judge_status_record(dir, dir_path, &(*judged)[kDeltaSegmentCount]);
  for (size_t i = 0; i < std::size(placeholder_names); ++i) {
    judge_placeholder(dir, dir_path, placeholder_names[i], &(*judged)[kDeltaSegmentCount + 1 + i]);
  }
  judge_temporary_names(dir, dir_path, judged);
  judge_lock_file(dir, dir_path, judged);
  // After the progress line: one line for each name that could not be read.
  for (const judged_name& j : *judged) {
    if (!j.problem_line.empty()) write_error_line(j.problem_line);
  }
  outcome->problem = list_other_names(dir, dir_path, judged);
  for (const judged_name& j : *judged) {
    if (j.v == verdict::unreadable) {
      ++outcome->unreadable;
    } else if (j.v == verdict::refused_lock) {
      outcome->refused_lock = true;
    } else if (!as_staged(j.v)) {
      ++outcome->wrong;
    }
  }
  return true;
}

// Reports that nothing could be judged: the line, and with --json the
// object that says why. Returns 2.
int cannot_check(bool json, const char* pkg_path, const char* dir_path, const char* file,
                 const char* problem) {
  if (json) {
    write_report(json_line({{"package", json_text(pkg_path)},
                            {"dir", json_text(dir_path)},
                            {"as_staged", nullptr},
                            {"problem", problem},
                            {"problem_path", json_text(file)},
                            {"files", nullptr}}));
  }
  print_problem(file, problem);
  return 2;
}

}  // namespace

int verify_command(int argc, char** argv) {
  bool json = false;
  opterr = 0;
  for (int opt; (opt = getopt_long(argc, argv, ":h", kJsonOptions, nullptr)) != -1;) {
    if (opt != 'j') return other_option(opt, argv, kVerifyUsage);
    json = true;
  }
  if (argc - optind != 2) return usage_error("verify", "verify takes PKG and DIR");
  const char* pkg_path = argv[optind];
  const char* dir_path = argv[optind + 1];

  unique_fd package;
  package_info info;
  char problem[kProblemSize];
  if (read_package_info(pkg_path, &package, &info, problem) < 0) {
    return cannot_check(json, pkg_path, dir_path, pkg_path, problem);
  }
  // O_PATH: a directory that may be searched but not listed is still judged.
  unique_fd dir(open_retry(dir_path, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) {
    int error = errno;
    return cannot_check(json, pkg_path, dir_path, dir_path,
                        directory_problem(dir_path, error).c_str());
  }
  // A name directly in the directory is refused (EACCES) only when the
  // directory cannot be searched: then no name can be judged, and that is
  // one line on the directory rather than one for each name.
  struct stat record;
  if (fstatat(dir.get(), status_record_name, &record, AT_SYMLINK_NOFOLLOW) != 0 &&
      errno == EACCES) {
    return cannot_check(json, pkg_path, dir_path, dir_path, std::strerror(EACCES));
  }
  // Nor in a directory encrypted per file whose key is absent: its names
  // are ciphertext, and every plain one would look missing.
  if (is_locked_directory(dir.get())) {
    return cannot_check(json, pkg_path, dir_path, dir_path, std::strerror(ENOKEY));
  }

  std::vector<judged_name> judged;
  verify_outcome outcome;
  if (!judge_directory(dir.get(), dir_path, package.get(), info, pkg_path, &judged, &outcome)) {
    return 2;
  }
  write_report(json ? verify_json(pkg_path, dir_path, judged, outcome)
                    : verify_text(pkg_path, dir_path, judged, outcome));
  // As cmp's: trouble outranks a difference. A lock file that fota-stage
  // refuses is trouble: the directory cannot be staged again.
  if (outcome.unreadable > 0 || outcome.refused_lock) return 2;
  return outcome.wrong > 0 ? 1 : 0;
}
