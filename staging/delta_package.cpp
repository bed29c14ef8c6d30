#include "delta_package.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string_view>

#include "file_io.h"
#include "staging_dir.h"

namespace {

// One fixed buffer moves every segment, so memory stays bounded whatever
// the package claims.
constexpr size_t kCopyBufferSize = 1 << 20;

// The header's size fields, in file order.
constexpr uint8_t (delta_package_header::*kSizeFields[kDeltaSegmentCount])[4] = {
    &delta_package_header::kernel_size,
    &delta_package_header::platform_size,
    &delta_package_header::sbl_size,
    &delta_package_header::modem_size,
};
static_assert(std::size(delta_file_table) == kDeltaSegmentCount);

// The host tool extracts under the names the device stages under.
constexpr bool delta_file_names_match() {
  for (int i = 0; i < kDeltaSegmentCount; ++i) {
    std::string_view path = work_file_table[delta_file_table[i]];
    std::string_view name = delta_segment_table[i].delta_file;
    if (!path.ends_with(name) || path[path.size() - name.size() - 1] != '/') return false;
  }
  return true;
}
static_assert(delta_file_names_match());

// The read diagnostic: the segment's position and size, then the result that
// the failing (or cut-short) read gave.
void print_read_failure(int fd, uint64_t position, uint32_t size, int64_t result) {
  std::printf(" %s: Handle:%d , Pos:%" PRIu64 " , Size: %" PRIu32, "dp_split", fd, position, size);
  std::printf(" read failed with return value: %" PRId64 "\n", result);
}

// Records a failed step with the error that the failing call left, and
// returns -1.
int fail_step(copy_failure* failure, copy_step step, int64_t read_result = 0) {
  *failure = {step, errno, read_result};
  return -1;
}

// Bytes of a delta file handed to the disk at a time: the copy goes on
// while one window is written out, and waits for the window before it, so
// the write-out overlaps the reading and little dirty data piles up.
constexpr uint64_t kWritebackWindow = 8 << 20;

// The largest folio the kernel caches a file's pages in: a drop that covers
// only part of one leaves all of it.
constexpr uint64_t kLargestFolio = 2 << 20;

// Drops the package's pages from `from` to `to`, which the copy has read,
// from the start of the folio that holds `from`: a segment seldom starts on
// a folio's edge, and the drop before this one kept the folio it ended in.
void drop_read(int in, uint64_t from, uint64_t to) {
  uint64_t start = from & ~(kLargestFolio - 1);
  if (to > start) drop_cached(in, start, to - start);
}

// Whether the copy's first write-out call failed only because this kernel
// or file cannot overlap the write-out with the copy: then the copy goes on
// without it.
bool cannot_overlap(int error) { return error == ENOSYS || error == EINVAL || error == ESPIPE; }

// The write-out of a delta file, one window behind the copy.
struct writeout {
  uint64_t handed_out = 0;  // bytes whose write-out has been started
  uint64_t waited = 0;      // bytes whose write-out has been waited for and dropped
  bool overlap = true;
};

// Starts the write-out of the bytes of `out` up to `done`, waits for the
// window before them and drops that from the page cache. Returns 0, or -1
// with errno set when the write-out failed, which the caller takes for a
// failed fsync: the kernel reports a write-out error once per open file, so
// the call that receives it is the only one that ever will, and the fsync of
// this descriptor would pass.
int write_out_window(int out, uint64_t done, writeout* w) {
  if (sync_range(out, w->handed_out, done - w->handed_out, SYNC_FILE_RANGE_WRITE) < 0) {
    // Only the first call can tell that the overlap is impossible here;
    // once one has worked, any error is the disk's.
    if (w->handed_out != 0 || !cannot_overlap(errno)) return -1;
    w->overlap = false;
    return 0;
  }
  if (w->handed_out > w->waited) {
    if (sync_range(
            out, w->waited, w->handed_out - w->waited,
            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) < 0) {
      return -1;
    }
    // Written out and waited for, the window is clean: it can go now.
    drop_cached(out, w->waited, w->handed_out - w->waited);
    w->waited = w->handed_out;
  }
  w->handed_out = done;
  return 0;
}

// Copies `size` bytes at `position` of `in` to the current position of `out`,
// dropping each window of the package from the page cache once it is read.
// Returns 0, or -1 with `*failure` set.
int copy_windows(int in, uint64_t position, uint32_t size, int out, unsigned char* buf,
                 const copy_progress* progress, copy_failure* failure) {
  uint64_t done = 0;
  uint64_t dropped = 0;  // bytes of the segment dropped from the cache
  writeout w;
  while (done < size) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(size - done, kCopyBufferSize));
    int64_t got = pread_fully(in, buf, chunk, position + done);
    if (got < 0) return fail_step(failure, copy_step::read, -1);
    if (got < static_cast<int64_t>(chunk)) {
      // The package shrank under us: report what it still held.
      errno = 0;
      return fail_step(failure, copy_step::read, static_cast<int64_t>(done) + got);
    }
    if (write_fully(out, buf, chunk) < 0) return fail_step(failure, copy_step::write);
    done += chunk;
    if (progress != nullptr) progress->report(done, progress->context);
    if (w.overlap && done - w.handed_out >= kWritebackWindow &&
        write_out_window(out, done, &w) < 0) {
      return fail_step(failure, copy_step::sync);
    }
    if (done - dropped >= kWritebackWindow) {
      drop_read(in, position + dropped, position + done);
      dropped = done;
    }
  }
  return 0;
}

// Copies as copy_windows() does, and whatever the outcome leaves none of the
// segment's span of the package in the page cache, the folio that holds its
// last byte included.
int copy_segment(int in, uint64_t position, uint32_t size, int out, unsigned char* buf,
                 const copy_progress* progress, copy_failure* failure) {
  int rc = copy_windows(in, position, size, out, buf, progress, failure);
  uint64_t end = position + size;
  drop_read(in, position, (end + kLargestFolio - 1) & ~(kLargestFolio - 1));
  return rc;
}

// The directory part and the last component of a delta file's path.
struct split_path {
  char dir[PATH_MAX];
  const char* name;
};

bool split_at_last_slash(const char* path, split_path* out) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    std::snprintf(out->dir, sizeof(out->dir), ".");
    out->name = path;
    return true;
  }
  size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
  if (length >= sizeof(out->dir)) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(out->dir, path, length);
  out->dir[length] = '\0';
  out->name = slash + 1;
  return true;
}

// Fails unless `name` in `dir` is absent or a regular file: a delta file is
// never put in place over a link, a directory or a device. Returns 0 or -1
// with errno set.
int check_final_name(int dir, const char* name) {
  struct stat st;
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -1;
  return S_ISREG(st.st_mode) ? 0 : refuse_non_regular(st.st_mode);
}

// Copies the segment into the new temporary file `out`, forces it to
// storage, drops it from the page cache and closes it. Returns 0, or -1 with
// `*failure` set.
int fill_temporary(int fd, uint64_t position, uint32_t size, unique_fd* out, unsigned char* buf,
                   const copy_progress* progress, copy_failure* failure) {
  if (copy_segment(fd, position, size, out->get(), buf, progress, failure) < 0) return -1;
  if (fsync_retry(out->get()) < 0) return fail_step(failure, copy_step::sync);
  drop_cached(out->get(), 0, 0);
  if (out->close() < 0) return fail_step(failure, copy_step::sync);
  return 0;
}

// Builds the delta file `name` in `dir` from `size` bytes at `position` of
// the package `fd`: copied into a temporary file, forced to storage, renamed
// into place, and the directory forced too. On failure the temporary file
// is removed and no delta file of the segment is left. Returns 0, or -1
// with `*failure` set.
int build_delta_file(int fd, uint64_t position, uint32_t size, int dir, const char* name,
                     unsigned char* buf, const copy_progress* progress, copy_failure* failure) {
  char temporary[NAME_MAX + 1];
  if (std::snprintf(temporary, sizeof(temporary), "%s%s", name, delta_temporary_suffix) >=
      static_cast<int>(sizeof(temporary))) {
    errno = ENAMETOOLONG;
    return fail_step(failure, copy_step::open);
  }
  if (check_final_name(dir, name) < 0) return fail_step(failure, copy_step::open);

  // O_EXCL: the removal of stale delta files cleared the name, so whatever
  // is there now was planted, and is neither reused, written through nor
  // removed.
  unique_fd out(open_regular_at(dir, temporary, O_RDWR | O_CREAT | O_EXCL, kNewFileMode));
  if (!out.ok()) return fail_step(failure, copy_step::open);
  int rc = fill_temporary(fd, position, size, &out, buf, progress, failure);
  out.reset();
  if (rc == 0) {
    rc = renameat(dir, temporary, dir, name);
    if (rc < 0) fail_step(failure, copy_step::rename);
  }
  if (rc < 0) {
    // Frees the space of a partial copy; the name was never visible.
    int saved = errno;
    unlinkat(dir, temporary, 0);
    errno = saved;
    return -1;
  }
  if (fsync_retry(dir) < 0) {
    fail_step(failure, copy_step::sync);
    // Not vouched for: take it away rather than leave it in doubt.
    unlinkat(dir, name, 0);
    return -1;
  }
  return 0;
}

// Prints the device's line for a failed step of building the delta file at
// `path` from `size` bytes at `position` of the package `fd`.
void print_copy_failure(const copy_failure& failure, int fd, uint64_t position, uint32_t size,
                        const char* path) {
  switch (failure.step) {
    case copy_step::measure_package:
      std::printf(" lseek failed with return value: %d\n", -1);
      break;
    case copy_step::package_short:
    case copy_step::read:
      print_read_failure(fd, position, size, failure.read_result);
      break;
    case copy_step::allocate:
      std::fprintf(stderr, "Failed to allocate %zu bytes: %s\n", kCopyBufferSize,
                   std::strerror(failure.error));
      break;
    case copy_step::open:
    case copy_step::rename:
      std::fprintf(stderr, "Failed to open %s: %s\n", path, std::strerror(failure.error));
      break;
    case copy_step::write:
      std::printf(" write failed with return value: %d\n", -1);
      break;
    case copy_step::sync:
      std::printf(" fsync failed with return value: %d\n", -1);
      break;
  }
}

}  // namespace

uint32_t load_be32(const uint8_t bytes[4]) {
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
         uint32_t{bytes[3]};
}

bool decode_delta_package_header(const delta_package_header& header, delta_package_layout* layout) {
  if (std::memcmp(header.magic, "RBMT", sizeof(header.magic)) != 0) return false;
  layout->data_offset = load_be32(header.data_offset);
  uint64_t position = sizeof(header) + uint64_t{layout->data_offset};
  for (int i = 0; i < kDeltaSegmentCount; ++i) {
    layout->size[i] = load_be32(header.*kSizeFields[i]);
    layout->offset[i] = position;
    position += layout->size[i];
  }
  layout->end = position;
  return true;
}

bool package_holds(uint64_t length, uint64_t position, uint64_t size) {
  return position <= length && size <= length - position;
}

int first_short_segment(const delta_package_layout& layout, uint64_t length) {
  for (int i = 0; i < kDeltaSegmentCount; ++i) {
    if (layout.size[i] != 0 && !package_holds(length, layout.offset[i], layout.size[i])) return i;
  }
  return -1;
}

int make_delta_file(int fd, uint64_t position, uint32_t size, const char* path,
                    const copy_progress* progress, copy_failure* failure) {
  // Measure with a seek, not fstat: a block device reports no size there.
  off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0) return fail_step(failure, copy_step::measure_package);
  uint64_t length = static_cast<uint64_t>(end);
  if (!package_holds(length, position, size)) {
    // A truncated package: fail before the delta file exists, with what one
    // read would have returned for this segment.
    errno = 0;
    return fail_step(failure, copy_step::package_short,
                     position < length ? static_cast<int64_t>(length - position) : 0);
  }

  std::unique_ptr<unsigned char, decltype(&std::free)> buf(
      static_cast<unsigned char*>(std::malloc(kCopyBufferSize)), &std::free);
  if (!buf) return fail_step(failure, copy_step::allocate);

  split_path where;
  unique_fd dir;
  if (split_at_last_slash(path, &where)) {
    dir.reset(open_retry(where.dir, O_RDONLY | O_DIRECTORY));
  }
  if (!dir.ok()) return fail_step(failure, copy_step::open);
  return build_delta_file(fd, position, size, dir.get(), where.name, buf.get(), progress, failure);
}

int64_t dp_split(int fd, uint64_t position, uint32_t size, const char* path) {
  if (size == 0) return 0;
  copy_failure failure;
  if (make_delta_file(fd, position, size, path, nullptr, &failure) < 0) {
    print_copy_failure(failure, fd, position, size, path);
    return -1;
  }
  return size;
}

int64_t split_delta_package(const char* path) {
  int stale_error = errno;
  unique_fd fd(open_retry(path, O_RDONLY));
  if (!fd.ok()) {
    std::fprintf(stderr, "Failed to open %s: %s\n", path, std::strerror(errno));
    return -1;
  }
  return split_opened_package(fd.get(), path, stale_error);
}

int64_t split_opened_package(int fd, const char* path, int stale_error) {
  std::fprintf(stderr, "Open %s\n", path);

  delta_package_header header;
  int64_t got = read_fully(fd, &header, sizeof(header));
  if (got < 0) {
    std::fprintf(stderr, "Failed to read from %s: %s\n", path, std::strerror(errno));
    return -1;
  }
  if (got < static_cast<int64_t>(sizeof(header))) {
    std::fprintf(stderr, "Not a delta package %s: %s\n", path,
                 "file is shorter than the 36-byte header");
    return -1;
  }
  delta_package_layout layout;
  if (!decode_delta_package_header(header, &layout)) {
    // No call failed here: the text is that of the last failed removal.
    std::fprintf(stderr, "Not a delta package %s: %s\n", path, std::strerror(stale_error));
    return -1;
  }

  // Sizes print as signed 32-bit decimals: 2 GiB and more shows negative.
  for (int i = 0; i < kDeltaSegmentCount; ++i) {
    std::fprintf(stderr, "%sdelta size: %d\n", delta_segment_table[i].name,
                 static_cast<int32_t>(layout.size[i]));
  }

  int64_t result = 0;
  for (int i = 0; i < kDeltaSegmentCount; ++i) {
    result = dp_split(fd, layout.offset[i], layout.size[i], work_file_table[delta_file_table[i]]);
    if (result < 0) {
      std::printf(" dp_split(%s) failed with return value: %d\n", delta_segment_table[i].name,
                  static_cast<int>(result));
      return -1;
    }
  }
  return result;
}
