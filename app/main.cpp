// fota-stage: stages a delta package for a firmware-over-the-air update.
//
//   fota-stage {delta package file}
//
// Withdraws the earlier update status record, removes the delta files of an
// earlier run, splits the package into its four delta files, resets the
// update status record and leaves the placeholder image files. Exits 255 on a
// usage error, an unopenable package, or a staging directory that cannot be
// locked or whose earlier record cannot be withdrawn (nothing is changed
// then); else 0: later failures show only in the lines they print.

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "delta_package.h"
#include "file_io.h"
#include "staging_dir.h"

int main(int argc, char** argv) {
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
  remove_stale_deltas();
  // Through a descriptor of its own, numbered as the splitter's handle has
  // always been in its read diagnostic (the next free one).
  unique_fd split_handle(fcntl(package.get(), F_DUPFD_CLOEXEC, 0));
  if (split_handle.ok()) {
    split_opened_package(split_handle.get(), package_path);
  } else {
    std::fprintf(stderr, "Failed to open %s: %s\n", package_path, std::strerror(errno));
  }
  split_handle.reset();
  reset_update_status();
  create_placeholder_images();
  return 0;
}
