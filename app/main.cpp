// fota-stage: stages a delta package for a firmware-over-the-air update.
//
//   fota-stage {delta package file}
//
// Empties the earlier update status record, removes the delta files of an
// earlier run, leaves the three placeholder image files empty, reserves the
// new record's room, splits the package into its four delta files and,
// last, resets the update status record. The record then stands beside this package's whole set of
// delta files, or beside none when the split failed, and beside empty placeholders.
//
// Exits 255 on a usage error or an unopenable package, and when the run
// cannot go on safely: a staging directory that cannot be locked, a package
// that is one of the files the run changes, or an earlier record that
// cannot be opened to be emptied (nothing is changed then; a record whose
// fsync fails is left empty); a delta file's name that cannot be cleared, a
// placeholder that cannot be made empty and forced to storage, or no room
// for the new record once the earlier files are gone (the record is left
// empty, so it stands for nothing). Else 0: a failed split or reset shows
// only in the lines it prints.

#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "delta_package.h"
#include "file_io.h"
#include "staging_dir.h"

namespace {

// A run without a staging directory: nothing is staged, locked or created,
// and nothing creates the directory. The package is still checked; its
// split fails at the first delta file, and the reset at the record, each
// with `error`, as the device has always reported it. A run that went on:
// the exit status is 0.
int stage_without_directory(unique_fd* package, const char* package_path, int error) {
  split_without_directory(package, package_path, staging_dir_path, error);
  std::fprintf(stderr, "failed to open %s/%s: %s\n", staging_dir_path, status_record_name,
               std::strerror(error));
  return 0;
}

int stage(int argc, char** argv) {
  if (argc != 2) {
    std::printf("Usage:\n%s {delta package file}\n", argc > 0 ? argv[0] : "fota-stage");
    return -1;
  }
  const char* package_path = argv[1];

  // The check that decides the exit status, and the file that is staged:
  // the splitter reads this open file, whatever becomes of its path.
  unique_fd package(open_delta_package(package_path));
  if (!package.ok()) {
    std::fprintf(stderr, "Failed to open %s: %s\n", package_path, std::strerror(errno));
    return -1;
  }

  // Every later step works in the directory opened here.
  staging_dir staging;
  int opened = open_staging_dir(staging_dir_path, &staging);
  if (opened < 0 && staging_dir_is_missing(errno)) {
    return stage_without_directory(&package, package_path, errno);
  }
  // One staging at a time: a second run waits here until the first has
  // finished, so the directory never holds delta files of two packages. A
  // run that cannot lock the directory it has must not touch it.
  unique_fd lock;
  if (opened < 0 || lock_staging_dir(staging, &lock) < 0) {
    std::fprintf(stderr, "Failed to lock %s: %s\n", staging_dir_path, std::strerror(errno));
    return -1;
  }

  // What is staged is the file that was opened: one that the run would
  // empty, remove or replace is refused before anything changes.
  if (refuse_package_among_outputs(staging, package.get(), package_path) < 0) return -1;
  // Emptied and on storage before any delta file is removed: until the
  // reset, the record stands for nothing.
  if (empty_status_record(staging) < 0) return -1;
  // A name that keeps an earlier delta file would leave a set that can be
  // neither whole nor empty: the record stays empty.
  if (remove_stale_deltas(staging) < 0) return -1;
  // Before the split reserves anything: the placeholders' entries and
  // inodes are made, and the space of the images they held freed, so a
  // package that does not fit beside them fails before its copy. A
  // placeholder that is not empty on storage must not stand beside the
  // initial record: the record stays empty.
  if (create_placeholder_images(staging) < 0) return -1;
  // Only now, with the earlier files' space free, and before the delta
  // files reserve theirs: the new record is made and its room reserved by
  // the file system itself. A run without room for it stops here, the
  // record empty beside no delta file.
  record_reservation reservation;
  if (reserve_status_record(staging, &reservation) < 0) return -1;
  // The delta files that a failed split put in place go before the reset.
  if (split_delta_package(&package, package_path, staging) < 0 && remove_delta_files(staging) < 0) {
    discard_record_reservation(staging.fd.get());
    return -1;
  }
  // Last: the record stands for what is on storage by now.
  reset_update_status(staging, reservation);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything is opened: a closed standard stream must not lend its
  // number to a file that the tool then writes its lines into.
  if (open_standard_descriptors() < 0) return -1;
  // A reader of the lines that goes away must not stop a run half way: a
  // write to a broken pipe fails (EPIPE), and the flush below says so.
  signal(SIGPIPE, SIG_IGN);
  // A file size limit fails the write or reservation that meets it (EFBIG),
  // and the split takes back what it wrote, instead of ending the run.
  signal(SIGXFSZ, SIG_IGN);
  int status = stage(argc, argv);
  // Standard output carries the only report of a failed reset: that it was
  // lost is said on standard error. The exit status stays.
  flush_standard_output("fota-stage");
  return status;
}
