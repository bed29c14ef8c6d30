// fota-stage: stages a delta package for a firmware-over-the-air update.
//
//   fota-stage {delta package file}
//
// Withdraws the earlier update status record, removes the delta files of an
// earlier run, splits the package into its four delta files, leaves the
// placeholder image files and, last, resets the update status record. The
// record then stands beside this package's whole set of delta files, or
// beside none when the split failed. Exits 255 on a usage error, an
// unopenable package, or a staging directory that cannot be locked or whose
// earlier record cannot be withdrawn (nothing is changed then), and when a
// delta file's name cannot be cleared (the record stays withdrawn); else 0:
// a failed split shows only in the lines it prints.

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "delta_package.h"
#include "file_io.h"
#include "staging_dir.h"

namespace {

// Splits the package open on `package`, as the splitter has always been
// handed it: through a descriptor of its own, numbered as its read
// diagnostic shows it (the next free one). Returns what the split did.
int64_t split_package(const unique_fd& package, const char* path, int stale_error) {
  unique_fd handle(fcntl(package.get(), F_DUPFD_CLOEXEC, 0));
  if (!handle.ok()) {
    std::fprintf(stderr, "Failed to open %s: %s\n", path, std::strerror(errno));
    return -1;
  }
  return split_opened_package(handle.get(), path, stale_error);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything is opened: a closed standard stream must not lend its
  // number to a file that the tool then writes its lines into.
  if (open_standard_descriptors() < 0) return -1;
  if (argc != 2) {
    std::printf("Usage:\n%s {delta package file}\n", argc > 0 ? argv[0] : "fota-stage");
    return -1;
  }
  const char* package_path = argv[1];

  // The check that decides the exit status, and the file that is staged:
  // the splitter reads this open file, whatever becomes of its path.
  unique_fd package(open_retry(package_path, O_RDONLY));
  if (!package.ok()) {
    std::fprintf(stderr, "Failed to open %s: %s\n", package_path, std::strerror(errno));
    return -1;
  }

  // One staging at a time: a second run waits here until the first has
  // finished, so the directory never holds delta files of two packages. The
  // lock goes with the process, however it ends. Without a staging directory
  // there is nothing to lock, and every later step says so; a run that
  // cannot lock the directory it has must not touch it.
  unique_fd staging_lock;
  if (lock_staging_dir(&staging_lock) < 0 && errno != ENOENT && errno != ENOTDIR) {
    std::fprintf(stderr, "Failed to lock %s: %s\n", staging_dir_path, std::strerror(errno));
    return -1;
  }

  // The earlier record must not vouch for a set that is being replaced;
  // if its word cannot be taken away, nothing it vouches for may change.
  if (withdraw_update_status() < 0) return -1;
  // From here the record vouches for nothing until the reset. A name that
  // keeps an earlier delta file would leave a set that can be neither whole
  // nor empty: the record stays withdrawn.
  int stale_error;
  if (remove_stale_deltas(&stale_error) < 0) return -1;
  if (split_package(package, package_path, stale_error) < 0) {
    // All or nothing: the delta files that the failed split wrote go
    // before the reset.
    int ignored;
    if (remove_delta_files(&ignored) < 0) return -1;
  }
  create_placeholder_images();
  // Last: the record vouches for what is on storage by now.
  reset_update_status();
  return 0;
}
