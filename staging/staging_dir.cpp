#include "staging_dir.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "file_io.h"

namespace {

constexpr int kLockFdFloor = 10;

// Table indices that each work_file_kind removes, in order.
struct work_kind_files {
  work_file_index files[5];
  int count;
};

constexpr work_kind_files kWorkKinds[] = {
    {{WORK_FILE_DELTA_KERNEL, WORK_FILE_DELTA_PLATFORM, WORK_FILE_DELTA_SBL, WORK_FILE_DELTA_MODEM,
      WORK_FILE_DM_CONFIG},
     5},
    {{WORK_FILE_DELTA_KERNEL}, 1},
    {{WORK_FILE_DELTA_PLATFORM}, 1},
    {{WORK_FILE_DELTA_SBL}, 1},
    {{WORK_FILE_DELTA_MODEM, WORK_FILE_DM_CONFIG}, 2},
    {{WORK_FILE_DM_CONFIG}, 1},
};

}  // namespace

size_t append_shown_byte(char* out, unsigned char byte) {
  if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
    out[0] = static_cast<char>(byte);
    return 1;
  }
  if (byte == '\\') {
    out[0] = out[1] = '\\';
    return 2;
  }
  std::snprintf(out, 5, "\\x%02x", byte);
  return 4;
}

namespace {

// Opens fota.status into `fd` and positions it at the start, printing the
// "Open" line, or the failing step with `open_failure` (which differs between
// writer and reader). Returns 0 or -1.
int open_status_record(int flags, const char* open_failure, unique_fd* fd) {
  const char* path = work_file_table[WORK_FILE_UPDATE_STATUS];
  // Read through any name; written only where it has no other.
  bool writes = (flags & O_ACCMODE) != O_RDONLY;
  fd->reset(writes ? open_sole_regular(path, flags, kNewFileMode)
                   : open_regular(path, flags, kNewFileMode));
  if (!fd->ok()) {
    std::fprintf(stderr, open_failure, path, std::strerror(errno));
    return -1;
  }
  std::fprintf(stderr, "Open %s\n", path);

  off_t pos = lseek(fd->get(), 0, SEEK_SET);
  if (pos < 0) {
    std::printf(" lseek failed with return value: %d\n", static_cast<int>(pos));
    return -1;
  }
  return 0;
}

// Forces the staging directory's entries to storage. A missing directory
// has nothing to sync and is not reported: every step before said so.
// Returns 0, or -1 after printing the failed sync.
int sync_staging_dir() {
  if (sync_directory(staging_dir_path) == 0 || errno == ENOENT) return 0;
  std::printf(" fsync failed with return value: %d\n", -1);
  return -1;
}

// Removes `path`. Returns 0 when nothing is left there that a reader could
// take for a delta file (a directory included), else -1; `*last_error` as
// remove_delta_files() says.
int remove_delta_name(const char* path, int* last_error) {
  if (unlink(path) == 0) return 0;
  *last_error = errno;
  return errno == ENOENT || errno == EISDIR ? 0 : -1;
}

}  // namespace

int lock_staging_dir(unique_fd* dir) {
  unique_fd opened(open_retry(staging_dir_path, O_RDONLY | O_DIRECTORY));
  if (!opened.ok()) return -1;
  // Held above the low numbers, so that the descriptors a run opens after
  // it (the splitter's package handle, shown in its read diagnostic) keep
  // the numbers they have without the lock. Where the descriptor limit
  // leaves no number that high, it stays where it is: the lock matters more.
  int high = fcntl(opened.get(), F_DUPFD_CLOEXEC, kLockFdFloor);
  if (high >= 0) opened.reset(high);
  int rc;
  do {
    rc = flock(opened.get(), LOCK_EX);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return -1;
  dir->reset(opened.release());
  return 0;
}

int withdraw_update_status() {
  const char* path = work_file_table[WORK_FILE_UPDATE_STATUS];
  // No record, or something a reader refuses as one, vouches for nothing.
  struct stat st;
  if (lstat(path, &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return 0;
  } else if (!S_ISREG(st.st_mode)) {
    return 0;
  }
  // Emptied in place: the record keeps its inode, owner, mode and label.
  unique_fd fd(open_sole_regular(path, O_WRONLY | O_TRUNC));
  if (!fd.ok()) {
    if (errno == ENOENT || errno == ELOOP || errno == EISDIR) return 0;
    std::fprintf(stderr, "failed to open %s: %s\n", path, std::strerror(errno));
    return -1;
  }
  int rc = fsync_retry(fd.get());
  if (rc == 0) rc = fd.close();
  if (rc < 0) {
    std::printf(" fsync failed with return value: %d\n", rc);
    return -1;
  }
  return 0;
}

int remove_stale_deltas(int* last_error) {
  for (work_file_index index : delta_file_table) {
    char temporary[PATH_MAX];
    std::snprintf(temporary, sizeof(temporary), "%s%s", work_file_table[index],
                  delta_temporary_suffix);
    unlink(temporary);
  }
  return remove_delta_files(last_error);
}

int remove_delta_files(int* last_error) {
  *last_error = 0;
  int result = 0;
  for (work_file_index index : delta_file_table) {
    if (remove_delta_name(work_file_table[index], last_error) < 0) {
      std::printf(" unlink failed with return value: %d\n", -1);
      result = -1;
    }
  }
  if (sync_staging_dir() < 0) result = -1;
  return result;
}

int reset_update_status() {
  header_page page{};
  std::memcpy(page.preamble, "FOTA", sizeof(page.preamble));

  unique_fd fd;
  if (open_status_record(O_RDWR | O_CREAT | O_TRUNC, "failed to open %s: %s\n", &fd) < 0) {
    return -1;
  }
  int64_t written = write_fully(fd.get(), &page, sizeof(page));
  if (written < 0) {
    std::printf(" write failed with return value: %d\n", static_cast<int>(written));
    return -1;
  }
  std::printf(" Bytes Write: %d\n", static_cast<int>(written));

  int rc = fsync_retry(fd.get());
  if (rc == 0) rc = fd.close();
  if (rc < 0) {
    std::printf(" fsync failed with return value: %d\n", rc);
    return -1;
  }
  std::printf(" fsync after write: %d\n", rc);
  // The record's own entry, had the open to create it.
  return sync_staging_dir();
}

void create_placeholder_images() {
  for (const char* path : placeholder_image_table) {
    unique_fd fd(open_sole_regular(path, O_RDWR | O_CREAT | O_TRUNC, kNewFileMode));
    if (!fd.ok()) continue;
    int rc = fsync_retry(fd.get());
    if (rc == 0) rc = fd.close();
    if (rc < 0) std::printf(" fsync failed with return value: %d\n", rc);
  }
  sync_staging_dir();
}

int read_update_status() {
  unique_fd fd;
  if (open_status_record(O_RDONLY, "Failed to open %s: %s\n", &fd) < 0) return -1;
  header_page page{};
  int64_t got = read_fully(fd.get(), &page, sizeof(page));
  if (got < 0) {
    std::printf(" read failed with return value: %d\n", static_cast<int>(got));
    return -1;
  }
  // Nothing beyond what the read returned is looked at.
  constexpr int64_t kStatusEnd = offsetof(header_page, status) + sizeof(page.status);
  if (got < kStatusEnd) {
    std::printf(" header_page too short: %d bytes, status needs %d\n", static_cast<int>(got),
                static_cast<int>(kStatusEnd));
    return -1;
  }
  if (std::memcmp(page.preamble, "FOTA", sizeof(page.preamble)) != 0) {
    char shown[4 * sizeof(page.preamble) + 1];
    size_t length = 0;
    for (char c : page.preamble) {
      length += append_shown_byte(shown + length, static_cast<unsigned char>(c));
    }
    shown[length] = '\0';
    std::printf(" header_page.preamble[%s], %d\n", shown, static_cast<int>(got));
    return -1;
  }
  return page.status;
}

int remove_work_files(work_file_kind kind) {
  if (kind < WORK_ALL || kind > WORK_DM_CONFIG) return -1;
  const work_kind_files& entry = kWorkKinds[kind];
  unique_fd lock;
  lock_staging_dir(&lock);
  int result = 0;
  for (int i = 0; i < entry.count; ++i) {
    if (unlink(work_file_table[entry.files[i]]) == 0) continue;
    result = -1;
    // Removing everything is best effort and quiet; one kind stops and says so.
    if (kind == WORK_ALL) continue;
    std::printf(" unlink failed with return value: %d\n", -1);
    return -1;
  }
  return result;
}
