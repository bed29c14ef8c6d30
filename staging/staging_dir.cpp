#include "staging_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "file_io.h"

namespace {

constexpr mode_t kFileMode = 0644;

constexpr work_file_index kDeltaFiles[] = {WORK_FILE_DELTA_SBL, WORK_FILE_DELTA_KERNEL,
                                           WORK_FILE_DELTA_MODEM, WORK_FILE_DELTA_PLATFORM};

}  // namespace

void remove_stale_deltas() {
  // unlink(2) leaves errno behind on failure; callers may print it later.
  for (work_file_index index : kDeltaFiles) unlink(work_file_table[index]);
}

int reset_update_status() {
  header_page page{};
  std::memcpy(page.preamble, "FOTA", sizeof(page.preamble));

  const char* path = work_file_table[WORK_FILE_UPDATE_STATUS];
  unique_fd fd(open_retry(path, O_RDWR | O_CREAT | O_TRUNC, kFileMode));
  if (!fd.ok()) {
    std::fprintf(stderr, "failed to open %s: %s\n", path, std::strerror(errno));
    return -1;
  }
  std::fprintf(stderr, "Open %s\n", path);

  off_t pos = lseek(fd.get(), 0, SEEK_SET);
  if (pos < 0) {
    std::printf(" lseek failed with return value: %d\n", static_cast<int>(pos));
    return -1;
  }
  int64_t written = write_fully(fd.get(), &page, sizeof(page));
  if (written < 0) {
    std::printf(" write failed with return value: %d\n", static_cast<int>(written));
    return -1;
  }
  std::printf(" Bytes Write: %d\n", static_cast<int>(written));

  int rc = fsync(fd.get());
  if (rc < 0) {
    std::printf(" fsync failed with return value: %d\n", rc);
    return -1;
  }
  std::printf(" fsync after write: %d\n", rc);
  return rc;
}

void create_placeholder_images() {
  for (const char* path : placeholder_image_table) {
    unique_fd fd(open_retry(path, O_RDWR | O_CREAT | O_TRUNC, kFileMode));
  }
}
