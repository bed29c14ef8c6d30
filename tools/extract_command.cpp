// delta-package extract: writes each segment of a complete package into a
// directory under the delta file name the phone stages it under, with the
// device tool's own copy code.

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "delta_package.h"
#include "file_io.h"
#include "output_file.h"
#include "package_info.h"
#include "progress_meter.h"
#include "staging_dir.h"
#include "subcommands.h"

namespace {

constexpr const char* kExtractUsage =
    "usage: delta-package extract PKG DIR\n"
    "\n"
    "Writes each non-empty segment of the delta package PKG into the existing\n"
    "directory DIR under the name the phone stages it under: delta.zImage,\n"
    "delta.platform, delta.Sbl, delta.modem. First DIR is prepared as the phone's\n"
    "staging directory is: the four delta files and what an interrupted run left\n"
    "under NAME.tmp are removed (a link itself, never its target); nothing else in\n"
    "DIR is touched: existing delta files are replaced, as the phone replaces them.\n"
    "After a failure DIR holds only whole segments of PKG. A package that is not\n"
    "complete extracts nothing. Prints each delta file written and its size. On a\n"
    "terminal, standard error shows the progress. Exit status 0, 1 for a bad package\n"
    "or a failed write, 2 for a usage error.\n";

// Prepares `dir` as the device prepares its staging directory: removes what
// an interrupted run left under the delta files' temporary names, then the
// delta files themselves (a link itself, never what it points to), and
// forces the removals to storage. A directory under one of those names
// stays, for the copy to fail on. Nothing else in `dir` is touched. Returns
// false after printing why.
bool prepare_directory(const char* dir) {
  unique_fd fd(open_retry(dir, O_RDONLY | O_DIRECTORY));
  if (!fd.ok()) {
    print_problem(dir, std::strerror(errno));
    return false;
  }
  for (const char* suffix : {delta_temporary_suffix, ""}) {
    for (const delta_segment_name& segment : delta_segment_table) {
      std::string name = std::string(segment.delta_file) + suffix;
      if (unlinkat(fd.get(), name.c_str(), 0) != 0 && errno != ENOENT && errno != EISDIR) {
        print_problem(std::string(dir) + "/" + name, std::strerror(errno));
        return false;
      }
    }
  }
  if (fsync_retry(fd.get()) != 0) {
    print_problem(dir, std::strerror(errno));
    return false;
  }
  return true;
}

// Prints the one line for a segment that could not be extracted: the file
// at fault, the package or the delta file, and the reason.
void print_extract_failure(const copy_failure& failure, const char* package, const char* path) {
  switch (failure.step) {
    case copy_step::measure_package:
    case copy_step::package_short:
    case copy_step::read:
      print_problem(package,
                    failure.error != 0 ? std::strerror(failure.error) : "file changed while read");
      return;
    case copy_step::open:
      // Only the temporary file is created exclusively: name it.
      if (failure.error == EEXIST) {
        print_problem(std::string(path) + delta_temporary_suffix, std::strerror(failure.error));
        return;
      }
      [[fallthrough]];
    case copy_step::allocate:
    case copy_step::write:
    case copy_step::sync:
    case copy_step::rename:
      print_problem(path, std::strerror(failure.error));
      return;
  }
}

// Copies every non-empty segment into `dir`, which holds no delta file.
// SIGINT and SIGTERM remove the temporary file of the copy in progress.
// Returns false after printing why.
bool extract_segments(int fd, const package_info& info, const char* package, const char* dir,
                      progress_meter* meter) {
  const delta_package_layout& l = info.layout;
  copy_progress progress = {report_progress, meter};
  for (int i = 0; i < kDeltaSegmentCount; ++i) {
    if (l.size[i] == 0) continue;
    std::string path = std::string(dir) + "/" + delta_segment_table[i].delta_file;
    remove_on_interrupt((path + delta_temporary_suffix).c_str());
    copy_failure failure;
    int rc = make_delta_file(fd, l.offset[i], l.size[i], path.c_str(),
                             meter->on_terminal ? &progress : nullptr, &failure);
    disarm_interrupt_cleanup();
    if (rc < 0) {
      finish_progress(meter);
      print_extract_failure(failure, package, path.c_str());
      return false;
    }
    meter->before += l.size[i];
  }
  return true;
}

}  // namespace

int extract_command(int argc, char** argv) {
  opterr = 0;
  for (int opt; (opt = getopt_long(argc, argv, ":h", kHelpOnlyOptions, nullptr)) != -1;) {
    return other_option(opt, argv, kExtractUsage);
  }
  if (argc - optind != 2) return usage_error(kExtractUsage, "extract takes PKG and DIR");
  const char* path = argv[optind];
  const char* dir = argv[optind + 1];

  unique_fd fd;
  package_info info;
  char problem[kProblemSize];
  if (read_package_info(path, &fd, &info, problem) < 0) {
    print_problem(path, problem);
    return 1;
  }
  if (!prepare_directory(dir)) return 1;
  install_interrupt_cleanup();

  uint64_t total = 0;
  for (uint32_t size : info.layout.size) total += size;
  progress_meter meter;
  start_progress(&meter, total);
  if (!extract_segments(fd.get(), info, path, dir, &meter)) return 1;
  finish_progress(&meter);

  std::string listing;
  std::string shown_dir = shown_text(dir);
  for (int i = 0; i < kDeltaSegmentCount; ++i) {
    if (info.layout.size[i] == 0) continue;
    append_format(&listing, "%-9s %" PRIu32 " bytes -> %s/%s\n", delta_segment_table[i].name,
                  info.layout.size[i], shown_dir.c_str(), delta_segment_table[i].delta_file);
  }
  write_report(listing);
  return 0;
}
