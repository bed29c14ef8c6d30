#include "delta_package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "file_io.h"
#include "staging_dir.h"

namespace {

// One fixed buffer moves every segment, so memory stays bounded whatever
// the package claims.
constexpr size_t kCopyBufferSize = 1 << 20;

// The read diagnostic: the segment's position and size, then the result that
// the failing (or cut-short) read gave.
void print_read_failure(int fd, uint64_t position, uint32_t size, int64_t result) {
  std::printf(" %s: Handle:%d , Pos:%" PRIu64 " , Size: %" PRIu32, "dp_split", fd, position, size);
  std::printf(" read failed with return value: %" PRId64 "\n", result);
}

// Records a failed step of segment `segment` with the error that the
// failing call left, and returns -1.
int fail_step(copy_failure* failure, int segment, copy_step step, int64_t read_result = 0) {
  *failure = {segment, step, errno, read_result};
  return -1;
}

// Records that segment `segment`'s bytes ran out at step `step`, with no
// call failing: `read_result` bytes of it were there. Returns -1.
int fail_short(copy_failure* failure, int segment, copy_step step, int64_t read_result) {
  *failure = {segment, step, 0, read_result};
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

// Which segment a copy moves, and where its progress goes: the bytes of the
// segments before it are `before`.
struct copy_meter {
  int segment;
  uint64_t before;
  const copy_progress* progress;
};

// Copies `size` bytes at `position` of `in` to the current position of `out`,
// dropping each window of the package from the page cache once it is read.
// Returns 0, or -1 with `*failure` set.
int copy_windows(int in, uint64_t position, uint32_t size, int out, unsigned char* buf,
                 const copy_meter& meter, copy_failure* failure) {
  uint64_t done = 0;
  uint64_t dropped = 0;  // bytes of the segment dropped from the cache
  writeout w;
  while (done < size) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(size - done, kCopyBufferSize));
    int64_t got = pread_fully(in, buf, chunk, position + done);
    if (got < 0) return fail_step(failure, meter.segment, copy_step::read, -1);
    if (got < static_cast<int64_t>(chunk)) {
      // The package shrank under us: report what it still held.
      return fail_short(failure, meter.segment, copy_step::read, static_cast<int64_t>(done) + got);
    }
    if (write_fully(out, buf, chunk) < 0) {
      return fail_step(failure, meter.segment, copy_step::write);
    }
    done += chunk;
    if (meter.progress != nullptr) {
      meter.progress->report(meter.before + done, meter.progress->context);
    }
    if (w.overlap && done - w.handed_out >= kWritebackWindow &&
        write_out_window(out, done, &w) < 0) {
      return fail_step(failure, meter.segment, copy_step::sync);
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
                 const copy_meter& meter, copy_failure* failure) {
  int rc = copy_windows(in, position, size, out, buf, meter, failure);
  uint64_t end = position + size;
  drop_read(in, position, (end + kLargestFolio - 1) & ~(kLargestFolio - 1));
  return rc;
}

// Fails unless `name` in `dir` is absent or a regular file: a delta file is
// never put in place over a link, a directory or a device. Returns 0 or -1
// with errno set.
int check_final_name(int dir, const char* name) {
  struct stat st;
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -1;
  return S_ISREG(st.st_mode) ? 0 : refuse_non_regular(st.st_mode);
}

// The temporary files of the delta files while they are built: which
// segments' this run made and has not yet renamed into place, each open
// from its creation to the end of its copy, so that what is copied into is
// the file that was made and reserved, never one found again by its name.
// A run holds all four at once: with the standard streams, the package, the
// directory and the lock, ten descriptors.
struct temporaries {
  int dir;
  bool made[kDeltaSegmentCount];
  unique_fd file[kDeltaSegmentCount];
};

// Removes every temporary file that `t` still holds: a failure frees the
// space of what it reserved or copied, and the names were never visible.
void discard_temporaries(temporaries* t) {
  int saved = errno;
  for (int i = 0; i < kDeltaSegmentCount; ++i) {
    if (t->made[i]) unlinkat(t->dir, temporary_name_of(i).text, 0);
    t->made[i] = false;
    t->file[i].reset();
  }
  errno = saved;
}

// Makes the temporary file of every non-empty segment and reserves its
// size, before anything is copied. The new record's room was reserved
// before them, so what they take cannot be the record's. Returns 0, or -1
// with `*failure` set.
int reserve_temporaries(const delta_package_layout& layout, temporaries* t, copy_failure* failure) {
  for (int i = 0; i < kDeltaSegmentCount; ++i) {
    if (layout.size[i] == 0) continue;
    if (check_final_name(t->dir, delta_segment_table[i].delta_file) < 0) {
      return fail_step(failure, i, copy_step::open);
    }
    // O_EXCL: the removal of stale delta files cleared the name, so whatever
    // is there now was planted, and is neither reused, written through nor
    // removed.
    // A descriptor limit too low for all four fails here (EMFILE), before a
    // byte is copied.
    unique_fd& fd = t->file[i];
    fd.reset(open_regular_at(t->dir, temporary_name_of(i).text, O_RDWR | O_CREAT | O_EXCL,
                             kNewFileMode));
    if (!fd.ok()) return fail_step(failure, i, copy_step::create);
    t->made[i] = true;
    if (reserve_space(fd.get(), layout.size[i]) < 0) {
      return fail_step(failure, i, copy_step::reserve);
    }
  }
  return 0;
}

// Copies segment `i` of the package `in` into its temporary file, open
// since it was made, forces it to storage, drops it from the page cache,
// closes it and renames it into place, then forces the directory. Returns
// 0, or -1 with `*failure` set; then no delta file of the segment is left,
// and its temporary file is left for discard_temporaries().
int dp_split(int in, const delta_package_layout& layout, int i, temporaries* t, unsigned char* buf,
             const copy_meter& meter, copy_failure* failure) {
  delta_temporary_name temporary = temporary_name_of(i);
  unique_fd& out = t->file[i];
  if (copy_segment(in, layout.offset[i], layout.size[i], out.get(), buf, meter, failure) < 0) {
    return -1;
  }
  if (fsync_retry(out.get()) < 0) return fail_step(failure, i, copy_step::sync);
  drop_cached(out.get(), 0, 0);
  if (out.close() < 0) return fail_step(failure, i, copy_step::sync);
  if (renameat(t->dir, temporary.text, t->dir, delta_segment_table[i].delta_file) < 0) {
    return fail_step(failure, i, copy_step::rename);
  }
  t->made[i] = false;
  if (fsync_retry(t->dir) < 0) {
    fail_step(failure, i, copy_step::sync);
    // Not on storage for certain: take it away rather than leave it in doubt.
    unlinkat(t->dir, delta_segment_table[i].delta_file, 0);
    return -1;
  }
  return 0;
}

// The first segment that has bytes to copy, or -1.
int first_non_empty_segment(const delta_package_layout& layout) {
  for (int i = 0; i < kDeltaSegmentCount; ++i) {
    if (layout.size[i] != 0) return i;
  }
  return -1;
}

// Fails unless the package `fd` holds every segment whole. Returns 0, or -1
// with `*failure` set for the first segment it does not hold, with what one
// read of that segment would have returned.
int check_package_length(int fd, const delta_package_layout& layout, copy_failure* failure) {
  // Measured with a seek, not fstat: a block device reports no size there.
  off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0) {
    return fail_step(failure, first_non_empty_segment(layout), copy_step::measure_package);
  }
  uint64_t length = static_cast<uint64_t>(end);
  int i = first_short_segment(layout, length);
  if (i < 0) return 0;
  uint64_t position = layout.offset[i];
  return fail_short(failure, i, copy_step::package_short,
                    position < length ? static_cast<int64_t>(length - position) : 0);
}

// Prints the device's lines for a failed step of building the delta file of
// segment `failure.segment` of the package `fd` in the staging directory
// `dir_path`: the step's line, then the segment's dp_split line.
void print_copy_failure(const copy_failure& failure, int fd, const delta_package_layout& layout,
                        const char* dir_path) {
  int i = failure.segment;
  switch (failure.step) {
    case copy_step::measure_package:
      std::printf(" lseek failed with return value: %d\n", -1);
      break;
    case copy_step::package_short:
    case copy_step::read:
      print_read_failure(fd, layout.offset[i], layout.size[i], failure.read_result);
      break;
    case copy_step::allocate:
      std::fprintf(stderr, "Failed to allocate %zu bytes: %s\n", kCopyBufferSize,
                   std::strerror(failure.error));
      break;
    case copy_step::create:
      std::fprintf(stderr, "Failed to open %s/%s: %s\n", dir_path, temporary_name_of(i).text,
                   std::strerror(failure.error));
      break;
    case copy_step::open:
    case copy_step::rename:
      std::fprintf(stderr, "Failed to open %s/%s: %s\n", dir_path,
                   delta_segment_table[i].delta_file, std::strerror(failure.error));
      break;
    case copy_step::reserve:
    case copy_step::write:
      std::printf(" write failed with return value: %d\n", -1);
      break;
    case copy_step::sync:
      std::printf(" fsync failed with return value: %d\n", -1);
      break;
  }
  std::printf(" dp_split(%s) failed with return value: %d\n", delta_segment_table[i].name, -1);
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
    layout->size[i] = load_be32(header.*delta_segment_table[i].size_field);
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

int make_delta_files(int fd, const delta_package_layout& layout, int dir,
                     const copy_progress* progress, copy_failure* failure) {
  if (first_non_empty_segment(layout) < 0) return 0;
  if (check_package_length(fd, layout, failure) < 0) return -1;

  std::unique_ptr<unsigned char, decltype(&std::free)> buf(
      static_cast<unsigned char*>(std::malloc(kCopyBufferSize)), &std::free);
  if (!buf) return fail_step(failure, first_non_empty_segment(layout), copy_step::allocate);

  temporaries t{.dir = dir, .made = {}, .file = {}};
  int rc = reserve_temporaries(layout, &t, failure);
  uint64_t before = 0;
  for (int i = 0; rc == 0 && i < kDeltaSegmentCount; ++i) {
    if (layout.size[i] == 0) continue;
    rc = dp_split(fd, layout, i, &t, buf.get(), {i, before, progress}, failure);
    before += layout.size[i];
  }
  if (rc < 0) discard_temporaries(&t);
  return rc;
}

void show_package_magic(const char magic[4], char shown[17]) {
  size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    unsigned char c = static_cast<unsigned char>(magic[i]);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      shown[at++] = static_cast<char>(c);
    } else {
      at += static_cast<size_t>(std::snprintf(shown + at, 5, "\\x%02x", c));
    }
  }
  shown[at] = '\0';
}

int open_delta_package(const char* path) {
  // O_NONBLOCK, kept until the header is read: a FIFO with no writer must
  // not hold the run up in the open, nor a terminal nobody types into in
  // the header read. Nor does a terminal become the run's own.
  return open_retry(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
}

namespace {

// Takes the package over from `*package` for a split: the splitter has
// always read through a descriptor of its own, numbered as its read
// diagnostic shows it, the next free one. The caller's descriptor closes, so
// the run holds one of the package while it holds the four temporary files.
// Returns the descriptor, or -1 after printing why.
int take_split_handle(unique_fd* package, const char* path) {
  unique_fd handle(fcntl(package->get(), F_DUPFD_CLOEXEC, 0));
  if (!handle.ok()) {
    std::fprintf(stderr, "Failed to open %s: %s\n", path, std::strerror(errno));
    return -1;
  }
  package->reset();
  return handle.release();
}

// Reads the header of the package `fd`, named `path`, and prints the lines
// of a split up to the segment sizes. Returns 0 with `*layout` set, or -1
// after printing why the package is refused.
int read_package_layout(int fd, const char* path, delta_package_layout* layout) {
  std::fprintf(stderr, "Open %s\n", path);

  // The segments are read at their positions: a pipe or socket has none,
  // and would leave the header read waiting for a writer.
  struct stat st;
  if (fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
    std::fprintf(stderr, "Failed to read from %s: %s\n", path, std::strerror(ESPIPE));
    return -1;
  }
  delta_package_header header;
  int64_t got = read_fully(fd, &header, sizeof(header));
  // What reads the header without waiting holds the segments as a file
  // does: the copy may wait on it like on any disk.
  int flags = got < 0 ? -1 : fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    std::fprintf(stderr, "Failed to read from %s: %s\n", path, std::strerror(errno));
    return -1;
  }
  if (got < static_cast<int64_t>(sizeof(header))) {
    std::fprintf(stderr, "Not a delta package %s: %s\n", path,
                 "file is shorter than the 36-byte header");
    return -1;
  }
  if (!decode_delta_package_header(header, layout)) {
    char shown[17];
    show_package_magic(header.magic, shown);
    std::fprintf(stderr, "Not a delta package %s: magic \"%s\", not \"RBMT\"\n", path, shown);
    return -1;
  }

  // Sizes print as signed 32-bit decimals: 2 GiB and more shows negative.
  for (int i = 0; i < kDeltaSegmentCount; ++i) {
    std::fprintf(stderr, "%sdelta size: %d\n", delta_segment_table[i].name,
                 static_cast<int32_t>(layout->size[i]));
  }
  return 0;
}

}  // namespace

int64_t split_delta_package(unique_fd* package, const char* path, const staging_dir& dir) {
  unique_fd handle(take_split_handle(package, path));
  delta_package_layout layout;
  if (!handle.ok() || read_package_layout(handle.get(), path, &layout) < 0) return -1;
  copy_failure failure;
  if (make_delta_files(handle.get(), layout, dir.fd.get(), nullptr, &failure) < 0) {
    print_copy_failure(failure, handle.get(), layout, dir.path);
    return -1;
  }
  return layout.size[kDeltaSegmentCount - 1];
}

int64_t split_without_directory(unique_fd* package, const char* path, const char* dir_path,
                                int error) {
  unique_fd handle(take_split_handle(package, path));
  delta_package_layout layout;
  if (!handle.ok() || read_package_layout(handle.get(), path, &layout) < 0) return -1;
  int first = first_non_empty_segment(layout);
  if (first < 0) return 0;
  // A package cut short is refused before any delta file would be made.
  copy_failure failure;
  if (check_package_length(handle.get(), layout, &failure) == 0) {
    failure = {first, copy_step::open, error, 0};
  }
  print_copy_failure(failure, handle.get(), layout, dir_path);
  return -1;
}
