// delta-package extract: writes into a directory what fota-stage leaves in
// the phone's staging directory for a complete package, with the device
// tool's own code and in its order: delta files, placeholders, record.

#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "delta_package.h"
#include "file_io.h"
#include "package_info.h"
#include "progress_meter.h"
#include "staging_dir.h"
#include "staging_lock_check.h"
#include "subcommands.h"

namespace {

constexpr const char* kExtractUsage =
    "usage: delta-package extract PKG DIR\n"
    "\n"
    "Writes into the existing directory DIR what fota-stage leaves in the phone's\n"
    "staging directory for the delta package PKG: each non-empty segment under the\n"
    "name the phone stages it under (delta.zImage, delta.platform, delta.Sbl,\n"
    "delta.modem), the empty placeholders fota_Sbl, fota_zImage and fota_modem, and\n"
    "last the initial status record fota.status, in the same order and as durably,\n"
    "and no lock file, so DIR can be pushed to a phone as it is. A second extract\n"
    "into DIR waits for the first (it locks DIR itself), and an extract waits for a\n"
    "staging run in DIR (it locks DIR's fota.lock, if there is one), each wait said\n"
    "on standard error. First DIR is prepared as the phone's is: an earlier record\n"
    "is emptied, and the delta files and what an interrupted run left under NAME.tmp\n"
    "are removed (a link itself, never its target); nothing else in DIR is touched.\n"
    "All or nothing: a failed or interrupted extract leaves none of its delta files\n"
    "and no record. A package that is not complete, or that is one of the files DIR\n"
    "would get, extracts nothing. Prints each delta file written and its size. On a\n"
    "terminal, standard error shows the progress. Exit status 0, 1 for a bad package\n"
    "or a failed step, 2 for a usage error.\n";

// The directory being extracted into, for the handler of SIGINT, SIGTERM
// and SIGHUP: while it is armed, every delta file and temporary name in it
// is this run's, as the run holds its lock and cleared them first.
volatile sig_atomic_t armed_dir = -1;
delta_temporary_name temporary_names[kDeltaSegmentCount];

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Async-signal-safe: unlinks every name the run writes its delta files
// and its new record under, then ends the process by the same signal, as the
// sender meant.
void take_back_and_reraise(int signal_number) {
  int dir = armed_dir;
  if (dir >= 0) {
    unlinkat(dir, status_record_temporary_name, 0);
    for (int i = 0; i < kDeltaSegmentCount; ++i) {
      unlinkat(dir, temporary_names[i].text, 0);
      unlinkat(dir, delta_segment_table[i].delta_file, 0);
    }
  }
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

// Arms the handler for `dir`; with -1, disarms it. A signal that the tool
// was started with ignored stays ignored.
void take_back_on_signal(int dir) {
  for (int i = 0; i < kDeltaSegmentCount; ++i) temporary_names[i] = temporary_name_of(i);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  armed_dir = dir;
  if (dir < 0) return;
  struct sigaction action = {};
  action.sa_handler = take_back_and_reraise;
  sigemptyset(&action.sa_mask);
  for (int signal_number : kStopSignals) sigaddset(&action.sa_mask, signal_number);
  for (int signal_number : kStopSignals) {
    struct sigaction before;
    if (sigaction(signal_number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    sigaction(signal_number, &action, nullptr);
  }
}

// Prints the line for a failed step on `name` in `dir` with errno's text;
// "." names the folder itself. Returns false.
bool fail_on(const char* dir, const char* name) {
  print_problem(std::strcmp(name, ".") == 0 ? std::string(dir) : path_in(dir, name),
                std::strerror(errno));
  return false;
}

// Prints the line for a file `name` that could not be made in `dir`: one
// that the folder refused (this user may not write in it) names the folder.
// Returns false.
bool fail_to_make(const staging_dir& dir, const char* name) {
  struct stat st;
  if (errno == EACCES && fstatat(dir.fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    print_problem(dir.path, std::strerror(EACCES));
    return false;
  }
  return fail_on(dir.path, name);
}

// The names that extracting into a folder empties, removes or writes: the
// record and its temporary name, the delta files and theirs, the
// placeholders.
std::vector<std::string> output_names() {
  std::vector<std::string> names = {status_record_name, status_record_temporary_name};
  for (int i = 0; i < kDeltaSegmentCount; ++i) {
    names.push_back(delta_segment_table[i].delta_file);
    names.push_back(temporary_name_of(i).text);
  }
  names.insert(names.end(), std::begin(placeholder_names), std::end(placeholder_names));
  return names;
}

// Whether the package `package` is none of the files that extracting into
// `dir` empties, removes, replaces or locks (the same device and inode under
// one of those names). Prints why not.
bool package_is_no_output(int package, const char* path, const staging_dir& dir) {
  struct stat in;
  if (fstat(package, &in) != 0) {
    print_problem(path, std::strerror(errno));
    return false;
  }
  std::vector<std::string> names = output_names();
  names.push_back(staging_lock_name);
  for (const std::string& name : names) {
    struct stat out;
    if (fstatat(dir.fd.get(), name.c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0 &&
        out.st_dev == in.st_dev && out.st_ino == in.st_ino) {
      print_problem(path_in(dir.path, name.c_str()), "same file as the input " + shown_text(path));
      return false;
    }
  }
  return true;
}

// Whether every name that the extract writes can be cleared or written:
// each is absent or a regular file, or a symbolic link, which is taken away
// itself, never followed.
// Checked before anything changes, so that what the extract would fail on
// later refuses it now. Prints why not.
bool names_can_be_written(const staging_dir& dir) {
  for (const std::string& name : output_names()) {
    struct stat st;
    if (fstatat(dir.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return fail_on(dir.path, name.c_str());
    }
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) continue;
    print_problem(path_in(dir.path, name), not_regular_problem(st.st_mode));
    return false;
  }
  // Nor a record that could not be replaced once the copy is done.
  for (const char* name : {status_record_name, status_record_temporary_name}) {
    if (check_replaceable_name(dir.fd.get(), name) == 0) continue;
    if (errno == EBUSY) {
      print_problem(path_in(dir.path, name), "a mount point, which the record cannot replace");
    } else if (errno == EPERM) {
      print_problem(path_in(dir.path, name),
                    "another user's file in a sticky folder, which this user may not replace");
    } else {
      return fail_on(dir.path, name);
    }
    return false;
  }
  return true;
}

// Leaves no earlier record standing for the files about to be replaced:
// empties it in place, as a staging run does, or removes one with a second
// name (the folder copied by hard links), whose other name keeps its
// record. Forced to storage. Returns false after printing why.
bool take_earlier_record_away(const staging_dir& dir) {
  record_step failed;
  if (empty_record_at(dir.fd.get(), &failed) == 0) return true;
  if (errno != EMLINK) return fail_on(dir.path, status_record_name);
  if (unlinkat(dir.fd.get(), status_record_name, 0) != 0 && errno != ENOENT) {
    return fail_on(dir.path, status_record_name);
  }
  if (fsync_retry(dir.fd.get()) != 0) return fail_on(dir.path, ".");
  return true;
}

// Removes the delta files, and what an interrupted run left under their
// temporary names and the new record's, from `dir` (a link itself, never
// what it points to), and forces the removals to storage. Returns false
// after printing why, unless `quiet`: the take-back after a failure that
// has had its line.
bool remove_delta_files_from(const staging_dir& dir, bool quiet = false) {
  auto failed = [&](const char* name) { return quiet ? false : fail_on(dir.path, name); };
  // First the new record's name: what cannot be cleared from it stops the
  // run before anything else goes.
  if (unlinkat(dir.fd.get(), status_record_temporary_name, 0) != 0 && errno != ENOENT) {
    return failed(status_record_temporary_name);
  }
  for (int i = 0; i < kDeltaSegmentCount; ++i) {
    delta_temporary_name temporary = temporary_name_of(i);
    const char* names[] = {temporary.text, delta_segment_table[i].delta_file};
    for (const char* name : names) {
      if (unlinkat(dir.fd.get(), name, 0) != 0 && errno != ENOENT) return failed(name);
    }
  }
  if (fsync_retry(dir.fd.get()) != 0) return failed(".");
  return true;
}

// Prints the one line for a segment that could not be extracted: the file
// at fault, the package or the delta file, and the reason.
void print_extract_failure(const copy_failure& failure, const char* package,
                           const staging_dir& staging) {
  const char* dir = staging.path;
  std::string path = path_in(dir, delta_segment_table[failure.segment].delta_file);
  switch (failure.step) {
    case copy_step::measure_package:
    case copy_step::package_short:
    case copy_step::read:
      print_problem(package,
                    failure.error != 0 ? std::strerror(failure.error) : "file changed while read");
      return;
    case copy_step::create:
      // The temporary file is new: the folder refused it (named then), or
      // the file could not be made under its name (one found there, as it
      // is created exclusively, no room for its entry): name that.
      if (failure.error == EACCES) {
        errno = failure.error;
        fail_to_make(staging, temporary_name_of(failure.segment).text);
        return;
      }
      print_problem(path_in(dir, temporary_name_of(failure.segment).text),
                    std::strerror(failure.error));
      return;
    case copy_step::open:
    case copy_step::allocate:
    case copy_step::reserve:
    case copy_step::write:
    case copy_step::sync:
    case copy_step::rename:
      print_problem(path, std::strerror(failure.error));
      return;
  }
}

// The progress of the copy, on the meter, and how far it got.
struct extract_progress {
  progress_meter* meter;
  uint64_t done;
};

void report_extract_progress(uint64_t bytes_done, void* context) {
  auto* progress = static_cast<extract_progress*>(context);
  progress->done = bytes_done;
  if (progress->meter->on_terminal) report_progress(bytes_done, progress->meter);
}

// Copies every non-empty segment of the package `fd` into `dir`, which
// holds no delta file. Returns false after printing why.
bool extract_segments(int fd, const package_info& info, const char* package,
                      const staging_dir& dir) {
  uint64_t total = 0;
  for (uint32_t size : info.layout.size) total += size;
  progress_meter meter;
  start_progress(&meter, total);
  extract_progress progress{&meter, 0};
  copy_progress report = {report_extract_progress, &progress};
  copy_failure failure;
  int rc = make_delta_files(fd, info.layout, dir.fd.get(), &report, &failure);
  // The progress line ends on the bytes gone through, before any failure's.
  meter.before = progress.done;
  finish_progress(&meter);
  if (rc < 0) print_extract_failure(failure, package, dir);
  return rc == 0;
}

// Leaves the three placeholders empty and on storage, then the directory.
// Returns false after printing why.
bool create_placeholders(const staging_dir& dir) {
  for (const char* name : placeholder_names) {
    unique_fd fd(open_empty_placeholder(dir.fd.get(), name));
    if (!fd.ok()) return fail_to_make(dir, name);
    if (fsync_and_close(&fd) != 0) return fail_on(dir.path, name);
  }
  if (fsync_retry(dir.fd.get()) != 0) return fail_on(dir.path, ".");
  return true;
}

// Makes the new record and reserves its room as a staging run does, once
// the earlier files have freed theirs and before the delta files reserve
// their own. Returns false after printing why.
bool reserve_initial_record(const staging_dir& dir, record_reservation* reserved) {
  replace_step failed;
  if (reserve_record_at(dir.fd.get(), initial_header_page(), reserved, &failed) == 0) return true;
  if (failed == replace_step::open && errno != ENOSPC && errno != EDQUOT) {
    return fail_to_make(dir, status_record_temporary_name);
  }
  return fail_on(dir.path, status_record_name);
}

// Puts the initial record in place as a staging run does (written under a
// temporary name, reserved before the copy, forced, renamed over the
// record) and forces the directory to storage. Returns false after printing
// why; the record is then empty, or absent.
bool write_initial_record(const staging_dir& dir, const record_reservation& reserved) {
  unique_fd record(open_record_for_rewrite(dir.fd.get()));
  if (!record.ok()) return fail_to_make(dir, status_record_name);
  replace_step failed;
  if (replace_record_at(dir.fd.get(), record.get(), reserved, initial_header_page(), &failed) ==
      0) {
    return true;
  }
  if (failed == replace_step::open) return fail_to_make(dir, status_record_temporary_name);
  if (failed == replace_step::sync_dir) return fail_on(dir.path, ".");
  return fail_on(
      dir.path, failed == replace_step::rename ? status_record_name : status_record_temporary_name);
}

// Takes an exclusive flock(2) on `fd`. One that someone holds is waited
// for, forever, as a second run must: so the wait is said first, in one
// line on `path` telling what holds it, rather than looking like a hang.
// Returns 0, or -1 with errno set.
int lock_saying_so(int fd, const std::string& path, const char* holder) {
  if (retry_on_eintr([&] { return flock(fd, LOCK_EX | LOCK_NB); }) == 0) return 0;
  if (errno != EWOULDBLOCK) return -1;
  print_problem(path, std::string("waiting for ") + holder);
  return retry_on_eintr([&] { return flock(fd, LOCK_EX); });
}

// Takes into `lock` the lock that staging runs take on the fota.lock in
// `dir`, when there is one, waiting for a run that holds it. Returns false
// after printing why not.
bool lock_existing_staging_lock(const staging_dir& dir, unique_fd* lock) {
  // As the phone's tools open it: what took its name since it was checked,
  // if not a regular file, is not opened, or not kept.
  lock->reset(open_regular_at(dir.fd.get(), staging_lock_name, O_RDONLY));
  if (!lock->ok() && errno == ENOENT) return true;
  // Root's lock file, 0600, as fota-stage makes it: a build user cannot
  // take the lock, and extracting without it could meet a staging run.
  if (!lock->ok() && errno == EACCES) {
    print_problem(path_in(dir.path, staging_lock_name),
                  "Permission denied, so this user cannot take the staging runs' lock; extract "
                  "as root, or remove it when no staging run is under way");
    return false;
  }
  if (!lock->ok() ||
      lock_saying_so(lock->get(), path_in(dir.path, staging_lock_name),
                     "the staging runs' lock (fota-stage or fota-status at work in the folder, "
                     "or a program holding it)") != 0) {
    return fail_on(dir.path, staging_lock_name);
  }
  return true;
}

// Extracts the complete package `fd` into `dir`, whose lock the caller
// holds, in the order of a staging run: the earlier record emptied, the
// earlier delta files removed, the placeholders, the new record's room, the
// new delta files, the record. Returns false after printing why; then none
// of this run's delta files and no record are left.
bool extract_into(int fd, const package_info& info, const char* package, const staging_dir& dir) {
  if (!names_can_be_written(dir)) return false;
  if (!take_earlier_record_away(dir)) return false;
  if (!remove_delta_files_from(dir)) return false;
  // As on the phone: the images the placeholders held are freed before the
  // copy, and the record's room is reserved once they and the earlier
  // delta files have gone.
  if (!create_placeholders(dir)) return false;
  record_reservation reservation;
  if (!reserve_initial_record(dir, &reservation)) return false;
  // Until the record is written, an interruption takes the delta files
  // back, and so does a failure. While the record is written, SIGINT,
  // SIGTERM and SIGHUP wait: they then end a run that left either the whole
  // set and its record on storage, or neither.
  take_back_on_signal(dir.fd.get());
  bool ok = extract_segments(fd, info, package, dir);
  sigset_t signals, before;
  sigemptyset(&signals);
  for (int signal_number : kStopSignals) sigaddset(&signals, signal_number);
  sigprocmask(SIG_BLOCK, &signals, &before);
  take_back_on_signal(-1);
  ok = ok && write_initial_record(dir, reservation);
  if (!ok) {
    // A record put in place whose entry was not forced out stands for
    // nothing once it fails: emptied before the delta files go, so that it
    // never stands beside part of a set. The failure has had its one line:
    // the take-back is silent (a record it could not empty stands beside no
    // delta file, which asks for nothing).
    record_step failed;
    empty_record_at(dir.fd.get(), &failed);
    remove_delta_files_from(dir, true);
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
  return ok;
}

}  // namespace

int extract_command(int argc, char** argv) {
  opterr = 0;
  for (int opt; (opt = getopt_long(argc, argv, ":h", kHelpOnlyOptions, nullptr)) != -1;) {
    return other_option(opt, argv, kExtractUsage);
  }
  if (argc - optind != 2) return usage_error("extract", "extract takes PKG and DIR");
  const char* path = argv[optind];
  const char* dir_path = argv[optind + 1];

  unique_fd fd;
  package_info info;
  char problem[kProblemSize];
  if (read_package_info(path, &fd, &info, problem) < 0) {
    print_problem(path, problem);
    return 1;
  }
  staging_dir dir;
  if (open_named_folder(dir_path, &dir) != 0) {
    print_problem(dir_path, directory_problem(dir_path, errno));
    return 1;
  }
  // Refused before anything in the folder is touched.
  if (!package_is_no_output(fd.get(), path, dir)) return 1;
  // One extract into a folder at a time: a second waits here, then runs in
  // full, so the folder never holds delta files of two packages. The lock
  // is on the folder itself, so no lock file is left behind: pushed to a
  // phone with its owner kept, one would belong to the build user, and
  // fota-stage, run as root, would refuse it. Unlike the phone's directory,
  // a folder on the build machine has no reader that could hold a run up by
  // locking it.
  if (lock_saying_so(dir.fd.get(), dir_path,
                     "the lock on the folder (another extract into it, or a program holding it)") !=
      0) {
    print_problem(dir_path, std::strerror(errno));
    return 1;
  }
  // A lock file that the phone's tools refuse would leave the folder unfit
  // to be staged again: refused before anything changes, with the way out.
  std::string refused = refused_lock_reason(dir.fd.get());
  if (!refused.empty()) {
    print_problem(path_in(dir_path, staging_lock_name), refused + kRefusedLockAdvice);
    return 1;
  }
  // Nor beside a staging run: fota-stage and fota-status lock fota.lock,
  // so an existing one is locked too, opened without following a link and
  // without making one, so the folder still gets no lock file of this
  // user's. Taken after the folder's lock, which they never take, so the two
  // orders cannot meet.
  unique_fd staging_lock;
  if (!lock_existing_staging_lock(dir, &staging_lock)) return 1;
  if (!extract_into(fd.get(), info, path, dir)) return 1;

  std::string listing;
  for (int i = 0; i < kDeltaSegmentCount; ++i) {
    if (info.layout.size[i] == 0) continue;
    std::string shown = shown_text(path_in(dir_path, delta_segment_table[i].delta_file));
    append_format(&listing, "%-9s %" PRIu32 " bytes -> %s\n", delta_segment_table[i].name,
                  info.layout.size[i], shown.c_str());
  }
  if (listing.empty()) {
    std::string shown = shown_text(path_in(dir_path, ""));
    if (shown.size() > 1) shown.pop_back();
    listing = "no delta file, as every segment is empty: " + shown +
              " holds the placeholders and the initial record\n";
  }
  write_report(listing);
  return 0;
}
