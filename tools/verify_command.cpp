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
#include "subcommands.h"

namespace {

using nlohmann::ordered_json;

constexpr const char* kVerifyUsage =
    "usage: delta-package verify [--json] PKG DIR\n"
    "\n"
    "Checks whether the directory DIR (a phone's /data/fota, pulled with adb) holds\n"
    "exactly what a complete run of fota-stage leaves for the delta package PKG:\n"
    "the delta file of each non-empty segment byte for byte and none of an empty\n"
    "one, the initial update status record fota.status, the empty placeholders\n"
    "fota_Sbl, fota_zImage and fota_modem, and no delta.*.tmp left by an\n"
    "interrupted run. Other files in DIR are listed and do not count. No link is\n"
    "followed. Prints a table, or with --json one JSON object. On a terminal,\n"
    "standard error shows the progress. Exit status 0 when DIR is as staged, 1 when\n"
    "it is not or PKG is not a complete delta package, 2 for a usage error.\n";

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
  other,
};

constexpr const char* kVerdictWords[] = {
    "exact",        "missing", "unexpected", "size",     "differs",     "initial", "status",
    "not_a_record", "empty",   "not_empty",  "leftover", "not_regular", "other",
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
  std::string detail;  // the kind of a non-regular entry, or why a record is not one
};

// A file's bytes compared against a segment: one buffer for each, reused.
struct compare_buffers {
  static constexpr size_t kSize = 1 << 20;
  std::unique_ptr<unsigned char, decltype(&std::free)> package{nullptr, &std::free};
  std::unique_ptr<unsigned char, decltype(&std::free)> file{nullptr, &std::free};
};

// What a non-regular entry is, for its verdict.
const char* kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file";
}

// `text` with every byte shown as the status reader shows a record's bytes.
std::string shown(std::string_view text) {
  std::string out;
  char buf[5];
  for (char c : text) out.append(buf, append_shown_byte(buf, static_cast<unsigned char>(c)));
  return out;
}

// Prints one line naming `dir`/`name` and the error in errno; returns false.
bool report_failure(const char* dir, const std::string& name, const char* reason) {
  std::fprintf(stderr, "%s: %s/%s: %s\n", kToolName, dir, shown(name).c_str(), reason);
  return false;
}

// Opens `name` in `dir` for reading without following a link. Sets `*fd`
// and `*st` for a regular file; otherwise fills in the verdict `missing` or
// `not_regular` and leaves `*fd` closed. Returns false after printing why
// for any other failure.
bool open_judged(int dir, const char* dir_path, judged_name* j, unique_fd* fd, struct stat* st) {
  struct stat link_st;
  if (fstatat(dir, j->name.c_str(), &link_st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return report_failure(dir_path, j->name, std::strerror(errno));
    j->v = verdict::missing;
    return true;
  }
  if (!S_ISREG(link_st.st_mode)) {
    j->v = verdict::not_regular;
    j->detail = kind_of(link_st.st_mode);
    return true;
  }
  fd->reset(open_retry_at(dir, j->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  if (!fd->ok() || fstat(fd->get(), st) != 0) {
    return report_failure(dir_path, j->name, std::strerror(errno));
  }
  if (!S_ISREG(st->st_mode)) {
    fd->reset();
    j->v = verdict::not_regular;
    j->detail = kind_of(st->st_mode);
  }
  return true;
}

// Compares the regular file `fd` of the right size with `size` bytes at
// `position` of the package: `exact`, or `differs` from the first byte that
// differs. Returns false after printing why a read failed.
bool compare_with_segment(int package, uint64_t position, uint32_t size, int fd,
                          compare_buffers* buffers, progress_meter* meter, const char* pkg_path,
                          const char* dir_path, judged_name* j) {
  j->v = verdict::exact;
  for (uint64_t done = 0; done < size;) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(size - done, compare_buffers::kSize));
    int64_t want = pread_fully(package, buffers->package.get(), chunk, position + done);
    if (want != static_cast<int64_t>(chunk)) {
      print_problem(pkg_path, want < 0 ? std::strerror(errno) : "file changed while read");
      return false;
    }
    int64_t got = pread_fully(fd, buffers->file.get(), chunk, done);
    if (got != static_cast<int64_t>(chunk)) {
      return report_failure(dir_path, j->name,
                            got < 0 ? std::strerror(errno) : "file changed while read");
    }
    if (std::memcmp(buffers->package.get(), buffers->file.get(), chunk) != 0) {
      auto [at, unused] =
          std::mismatch(buffers->file.get(), buffers->file.get() + chunk, buffers->package.get());
      j->v = verdict::differs;
      j->first_difference = static_cast<int64_t>(done) + (at - buffers->file.get());
      return true;
    }
    done += chunk;
    if (meter->on_terminal) report_progress(done, meter);
  }
  return true;
}

// Judges the delta file of segment `i`.
bool judge_delta_file(int dir, const char* dir_path, int package, const package_info& info, int i,
                      compare_buffers* buffers, progress_meter* meter, const char* pkg_path,
                      judged_name* j) {
  j->name = delta_segment_table[i].delta_file;
  j->want_size = info.layout.size[i];
  unique_fd fd;
  struct stat st;
  if (!open_judged(dir, dir_path, j, &fd, &st)) return false;
  if (!fd.ok()) {
    // No file is exactly what an empty segment leaves.
    if (j->v == verdict::missing && info.layout.size[i] == 0) j->v = verdict::exact;
    return true;
  }
  j->size = st.st_size;
  if (info.layout.size[i] == 0) {
    j->v = verdict::unexpected;
    return true;
  }
  if (j->size != j->want_size) {
    j->v = verdict::size;
    return true;
  }
  bool ok = compare_with_segment(package, info.layout.offset[i], info.layout.size[i], fd.get(),
                                 buffers, meter, pkg_path, dir_path, j);
  meter->before += info.layout.size[i];
  return ok;
}

// Judges fota.status against the record a run writes.
bool judge_status_record(int dir, const char* dir_path, judged_name* j) {
  j->name = "fota.status";
  unique_fd fd;
  struct stat st;
  if (!open_judged(dir, dir_path, j, &fd, &st)) return false;
  if (!fd.ok()) return true;
  j->size = st.st_size;
  header_page page{};
  int64_t got = pread_fully(fd.get(), &page, sizeof(page), 0);
  if (got < 0) return report_failure(dir_path, j->name, std::strerror(errno));
  constexpr int64_t kStatusEnd = offsetof(header_page, status) + sizeof(page.status);
  header_page initial{};
  std::memcpy(initial.preamble, "FOTA", sizeof(initial.preamble));
  if (got < kStatusEnd) {
    j->v = verdict::not_a_record;
    j->detail = "too short: " + std::to_string(got) + " bytes";
  } else if (std::memcmp(page.preamble, "FOTA", sizeof(page.preamble)) != 0) {
    j->v = verdict::not_a_record;
    j->detail = "preamble[" + shown(std::string_view(page.preamble, sizeof(page.preamble))) + "]";
  } else if (st.st_size == sizeof(page) && std::memcmp(&page, &initial, sizeof(page)) == 0) {
    j->v = verdict::initial;
    j->has_status = true;
  } else {
    j->v = verdict::status;
    j->has_status = true;
    j->status = page.status;
  }
  return true;
}

// Judges a placeholder image file, which a run leaves empty.
bool judge_placeholder(int dir, const char* dir_path, const char* path, judged_name* j) {
  j->name = std::strrchr(path, '/') + 1;
  unique_fd fd;
  struct stat st;
  if (!open_judged(dir, dir_path, j, &fd, &st)) return false;
  if (!fd.ok()) return true;
  j->size = st.st_size;
  j->v = st.st_size == 0 ? verdict::empty : verdict::not_empty;
  return true;
}

// Whether `name` is one that the checks above judge.
bool is_fixed_name(const std::string& name) {
  for (const delta_segment_name& segment : delta_segment_table) {
    if (name == segment.delta_file) return true;
  }
  for (const char* path : placeholder_image_table) {
    if (name == std::strrchr(path, '/') + 1) return true;
  }
  return name == "fota.status";
}

// Adds, sorted by name, what an interrupted run left (delta.*.tmp) and
// every other entry of `dir` that is not the tool's.
bool judge_other_names(int dir, const char* dir_path, std::vector<judged_name>* judged) {
  unique_fd listing(open_retry_at(dir, ".", O_RDONLY | O_DIRECTORY));
  DIR* stream = listing.ok() ? fdopendir(listing.get()) : nullptr;
  if (stream == nullptr) {
    print_problem(dir_path, std::strerror(errno));
    return false;
  }
  listing.release();  // the stream owns it now
  std::vector<std::string> names;
  errno = 0;
  for (dirent* entry; (entry = readdir(stream)) != nullptr; errno = 0) {
    std::string name = entry->d_name;
    if (name != "." && name != ".." && !is_fixed_name(name)) names.push_back(std::move(name));
  }
  int error = errno;
  closedir(stream);
  if (error != 0) {
    print_problem(dir_path, std::strerror(error));
    return false;
  }
  std::sort(names.begin(), names.end());
  for (std::string& name : names) {
    judged_name j;
    bool leftover = name.starts_with("delta.") && name.ends_with(delta_temporary_suffix);
    j.v = leftover ? verdict::leftover : verdict::other;
    struct stat st;
    if (leftover && fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode)) {
      j.size = st.st_size;
    }
    j.name = std::move(name);
    judged->push_back(std::move(j));
  }
  return true;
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
      return "differs from byte " + std::to_string(j.first_difference);
    case verdict::initial:
      return "initial";
    case verdict::status:
      return "status " + std::to_string(j.status);
    case verdict::not_a_record:
      return "not a status record: " + j.detail;
    case verdict::empty:
      return "empty";
    case verdict::not_empty:
      return std::to_string(j.size) + " bytes";
    case verdict::leftover:
      return "left by an interrupted run";
    case verdict::not_regular:
      return j.detail;
    case verdict::other:
      return "not the tool's";
  }
  return "";
}

void print_text(const char* package, const char* dir, const std::vector<judged_name>& judged,
                int wrong) {
  size_t width = 4;
  for (const judged_name& j : judged) width = std::max(width, shown(j.name).size());
  std::printf("     %-*s  %s\n", static_cast<int>(width), "name", "verdict");
  for (const judged_name& j : judged) {
    const char* mark = j.v == verdict::other ? "" : as_staged(j.v) ? "ok" : "BAD";
    std::printf("%-3s  %-*s  %s\n", mark, static_cast<int>(width), shown(j.name).c_str(),
                verdict_text(j).c_str());
  }
  if (wrong == 0) {
    std::printf("\nas staged: %s holds what fota-stage leaves for %s\n", dir, package);
  } else {
    std::printf("\nNOT as staged: %d %s in %s %s from what fota-stage leaves for %s\n", wrong,
                wrong == 1 ? "name" : "names", dir, wrong == 1 ? "differs" : "differ", package);
  }
}

void print_json(const char* package, const char* dir, const std::vector<judged_name>& judged,
                int wrong) {
  ordered_json files = ordered_json::array();
  for (const judged_name& j : judged) {
    ordered_json file = {{"name", j.name}, {"verdict", kVerdictWords[static_cast<int>(j.v)]}};
    if (j.size >= 0) file["size"] = j.size;
    if (j.want_size >= 0) file["want_size"] = j.want_size;
    if (j.first_difference >= 0) file["first_difference"] = j.first_difference;
    if (j.has_status) file["status"] = j.status;
    if (j.v == verdict::not_regular) file["kind"] = j.detail;
    if (j.v == verdict::not_a_record) file["reason"] = j.detail;
    files.push_back(std::move(file));
  }
  print_json_line({{"package", package},
                   {"dir", dir},
                   {"as_staged", wrong == 0},
                   {"problem", nullptr},
                   {"files", std::move(files)}});
}

// Judges every name; returns false after printing why one could not be.
bool judge_directory(int dir, const char* dir_path, int package, const package_info& info,
                     const char* pkg_path, std::vector<judged_name>* judged) {
  compare_buffers buffers;
  buffers.package.reset(static_cast<unsigned char*>(std::malloc(compare_buffers::kSize)));
  buffers.file.reset(static_cast<unsigned char*>(std::malloc(compare_buffers::kSize)));
  if (!buffers.package || !buffers.file) {
    std::fprintf(stderr, "%s: %s\n", kToolName, std::strerror(errno));
    return false;
  }
  uint64_t total = 0;
  for (uint32_t size : info.layout.size) total += size;
  progress_meter meter;
  start_progress(&meter, total);
  judged->resize(kDeltaSegmentCount + 1 + std::size(placeholder_image_table));
  bool ok = true;
  for (int i = 0; ok && i < kDeltaSegmentCount; ++i) {
    ok = judge_delta_file(dir, dir_path, package, info, i, &buffers, &meter, pkg_path,
                          &(*judged)[i]);
  }
  finish_progress(&meter, ok);
  ok = ok && judge_status_record(dir, dir_path, &(*judged)[kDeltaSegmentCount]);
  for (size_t i = 0; ok && i < std::size(placeholder_image_table); ++i) {
    ok = judge_placeholder(dir, dir_path, placeholder_image_table[i],
                           &(*judged)[kDeltaSegmentCount + 1 + i]);
  }
  return ok && judge_other_names(dir, dir_path, judged);
}

}  // namespace

int verify_command(int argc, char** argv) {
  bool json = false;
  opterr = 0;
  for (int opt; (opt = getopt_long(argc, argv, ":h", kJsonOptions, nullptr)) != -1;) {
    if (opt != 'j') return other_option(opt, argv, kVerifyUsage);
    json = true;
  }
  if (argc - optind != 2) return usage_error(kVerifyUsage, "verify takes PKG and DIR");
  const char* pkg_path = argv[optind];
  const char* dir_path = argv[optind + 1];

  unique_fd package;
  package_info info;
  char problem[kProblemSize];
  if (read_package_info(pkg_path, &package, &info, problem) < 0) {
    if (json) {
      print_json_line({{"package", pkg_path},
                       {"dir", dir_path},
                       {"as_staged", false},
                       {"problem", problem},
                       {"files", nullptr}});
    }
    print_problem(pkg_path, problem);
    return 1;
  }
  unique_fd dir(open_retry(dir_path, O_RDONLY | O_DIRECTORY));
  if (!dir.ok()) {
    print_problem(dir_path, std::strerror(errno));
    return 1;
  }

  std::vector<judged_name> judged;
  if (!judge_directory(dir.get(), dir_path, package.get(), info, pkg_path, &judged)) return 1;
  int wrong = 0;
  for (const judged_name& j : judged) wrong += as_staged(j.v) ? 0 : 1;
  if (json) {
    print_json(pkg_path, dir_path, judged, wrong);
  } else {
    print_text(pkg_path, dir_path, judged, wrong);
  }
  return wrong == 0 ? 0 : 1;
}
