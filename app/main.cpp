// fota-stage: stages a delta package for a firmware-over-the-air update.
//
//   fota-stage {delta package file}
//
// Removes the delta files of an earlier run, splits the package into its four
// delta files, resets the update status record and leaves the placeholder
// image files. Exits 255 on a usage error or an unopenable package, else 0:
// later failures show only in the lines they print.

#include <fcntl.h>
#include <sys/file.h>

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

  // The only check that decides the exit status. The splitter opens the
  // package again by its path; this handle is simply held to the end.
  unique_fd package(open_retry(package_path, O_RDONLY));
  if (!package.ok()) {
    std::fprintf(stderr, "Failed to open %s: %s\n", package_path, std::strerror(errno));
    return -1;
  }

  // One staging at a time: a second run waits here until the first has
  // finished, so the directory never holds delta files of two packages. The
  // lock goes with the process, however it ends.
  unique_fd staging_lock;
  lock_staging_dir(LOCK_EX, &staging_lock);

  remove_stale_deltas();
  split_delta_package(package_path);
  reset_update_status();
  create_placeholder_images();
  return 0;
}
