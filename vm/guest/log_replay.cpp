// log-replay: reads the log that device-mapper's log-writes target keeps of
// every write that reached a disk, and replays a chosen set of its entries
// onto a copy of the disk as it was before them: one state that a power cut
// can leave when the disk's volatile cache loses what was neither flushed
// nor written with FUA (vm/crash-states). Static, for the ARM test machine
// and, through qemu-arm, the build machine.
//
//   log-replay list LOG                 one line per entry (below)
//   log-replay replay LOG DEVICE SET    writes SET's entries onto DEVICE
//   log-replay compare LOG DEVICE OTHER exit 1 if they differ outside
//                                       ranges that the log leaves discarded
//
// SET is entry numbers and ranges in ascending order, "0-41,43,47-50".
// Listing: "@@log SECTOR_SIZE ENTRIES", then per entry "@@entry N FLAGS
// SECTOR COUNT [MARK]", FLAGS being write, flush, fua, flush+fua, discard or
// mark; SECTOR and COUNT are in the log's sectors. Discarded ranges are not
// replayed: the disk may keep what they held.
//
// The log: a super block in sector 0 (magic, version, entry count, sector
// size), then per entry a sector that begins with its header (sector, sector
// count, flags, data length; a mark's name follows the header), then a write's
// data in the sectors after it. All fields little-endian. Flags: FLUSH 1, FUA 2,
// DISCARD 4, MARK 8, and METADATA 16 from newer kernels.
#include <endian.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kMagic = 0x6a736677736872ULL;
constexpr uint64_t kVersion = 1;
// kMetadata: the write was file-system metadata; it replays as any write.
constexpr uint64_t kFlush = 1, kFua = 2, kDiscard = 4, kMark = 8, kMetadata = 16;

// On-disk super block, sector 0: offset 0 magic, 8 version, 16 entry count,
// 24 sector size.
struct log_super {
  uint64_t magic;
  uint64_t version;
  uint64_t entries;
  uint32_t sector_size;
} __attribute__((packed));
static_assert(sizeof(log_super) == 28);

// On-disk entry header: offset 0 sector, 8 sector count, 16 flags, 24 length
// of the data after the header (a mark's name).
struct log_header {
  uint64_t sector;
  uint64_t count;
  uint64_t flags;
  uint64_t data_length;
};
static_assert(sizeof(log_header) == 32);

struct entry {
  uint64_t sector;
  uint64_t count;
  uint64_t flags;
  uint64_t data_offset;  // byte offset of its data in the log
  std::string mark;
};

struct log_file {
  int fd = -1;
  uint32_t sector_size = 0;
  std::vector<entry> entries;
};

// Reads up to `size` bytes at `offset`, fewer only at the end of the file;
// -1 on an error.
ssize_t read_upto(int fd, void* buffer, size_t size, off_t offset) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  while (done < size) {
    ssize_t got = pread(fd, bytes + done, size - done, offset + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

// Reads exactly `size` bytes at `offset`; false on an error or an early end
// (errno 0 for the latter).
bool read_at(int fd, void* buffer, size_t size, off_t offset) {
  ssize_t got = read_upto(fd, buffer, size, offset);
  if (got >= 0 && static_cast<size_t>(got) != size) errno = 0;
  return got >= 0 && static_cast<size_t>(got) == size;
}

bool write_at(int fd, const void* buffer, size_t size, off_t offset) {
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  while (size > 0) {
    ssize_t put = pwrite(fd, bytes, size, offset);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      if (put == 0) errno = ENOSPC;
      return false;
    }
    bytes += put;
    size -= static_cast<size_t>(put);
    offset += put;
  }
  return true;
}

int report(const char* what, const char* path) {
  std::fprintf(stderr, "log-replay: %s %s: %s\n", what, path,
               errno ? std::strerror(errno) : "early end of file");
  return -1;
}

// Reads the super block and every entry's header; -1 with a line on
// standard error if the log is not one or is cut short.
int read_log(const char* path, log_file* log) {
  log->fd = open(path, O_RDONLY | O_CLOEXEC);
  if (log->fd < 0) return report("open", path);
  log_super super;
  if (!read_at(log->fd, &super, sizeof(super), 0)) return report("read the super block of", path);
  if (le64toh(super.magic) != kMagic || le64toh(super.version) != kVersion) {
    std::fprintf(stderr, "log-replay: %s is no log-writes log\n", path);
    return -1;
  }
  log->sector_size = le32toh(super.sector_size);
  if (log->sector_size < 512 || (log->sector_size & (log->sector_size - 1)) != 0) {
    std::fprintf(stderr, "log-replay: %s: sector size %u\n", path, log->sector_size);
    return -1;
  }
  uint64_t count = le64toh(super.entries);
  std::vector<unsigned char> block(log->sector_size);
  off_t offset = log->sector_size;
  for (uint64_t i = 0; i < count; ++i) {
    if (!read_at(log->fd, block.data(), block.size(), offset)) {
      std::fprintf(stderr, "log-replay: %s: entry %llu of %llu: %s\n", path,
                   static_cast<unsigned long long>(i), static_cast<unsigned long long>(count),
                   errno ? std::strerror(errno) : "early end of file");
      return -1;
    }
    log_header header;
    std::memcpy(&header, block.data(), sizeof(header));
    entry e{le64toh(header.sector), le64toh(header.count), le64toh(header.flags), 0, {}};
    uint64_t length = le64toh(header.data_length);
    if ((e.flags & ~(kFlush | kFua | kDiscard | kMark | kMetadata)) != 0 ||
        ((e.flags & kMark) && length > log->sector_size - sizeof(header))) {
      std::fprintf(stderr, "log-replay: %s: entry %llu at byte %lld is no entry\n", path,
                   static_cast<unsigned long long>(i), static_cast<long long>(offset));
      return -1;
    }
    if (e.flags & kMark) {
      e.mark.assign(reinterpret_cast<const char*>(block.data() + sizeof(header)), length);
      e.mark.resize(std::strlen(e.mark.c_str()));
    }
    offset += log->sector_size;
    e.data_offset = static_cast<uint64_t>(offset);
    if (!(e.flags & (kDiscard | kMark))) offset += static_cast<off_t>(e.count * log->sector_size);
    log->entries.push_back(std::move(e));
  }
  return 0;
}

const char* flag_word(uint64_t flags) {
  if (flags & kMark) return "mark";
  if (flags & kDiscard) return "discard";
  if ((flags & kFlush) && (flags & kFua)) return "flush+fua";
  if (flags & kFlush) return "flush";
  if (flags & kFua) return "fua";
  return "write";
}

int list(const log_file& log) {
  std::printf("@@log %u %zu\n", log.sector_size, log.entries.size());
  for (size_t i = 0; i < log.entries.size(); ++i) {
    const entry& e = log.entries[i];
    std::printf("@@entry %zu %s %llu %llu%s%s\n", i, flag_word(e.flags),
                static_cast<unsigned long long>(e.sector), static_cast<unsigned long long>(e.count),
                e.mark.empty() ? "" : " ", e.mark.c_str());
  }
  return 0;
}

// Parses SET ("0-41,43,47-50") into ascending entry numbers below `limit`.
bool parse_set(const char* text, size_t limit, std::vector<size_t>* out) {
  const char* p = text;
  while (*p != '\0') {
    char* end = nullptr;
    errno = 0;
    unsigned long long first = std::strtoull(p, &end, 10), last = first;
    if (end == p || errno != 0) return false;
    p = end;
    if (*p == '-') {
      last = std::strtoull(p + 1, &end, 10);
      if (end == p + 1 || errno != 0) return false;
      p = end;
    }
    if (last < first || last >= limit || (!out->empty() && first <= out->back())) return false;
    for (unsigned long long i = first; i <= last; ++i) out->push_back(static_cast<size_t>(i));
    if (*p == ',')
      ++p;
    else if (*p != '\0')
      return false;
  }
  return true;
}

int replay(const log_file& log, const char* device, const char* set) {
  std::vector<size_t> chosen;
  if (!parse_set(set, log.entries.size(), &chosen)) {
    std::fprintf(stderr, "log-replay: not a set of entries below %zu: %s\n", log.entries.size(),
                 set);
    return -1;
  }
  int fd = open(device, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return report("open", device);
  std::vector<unsigned char> data;
  int rc = 0;
  for (size_t i : chosen) {
    const entry& e = log.entries[i];
    if ((e.flags & (kDiscard | kMark)) || e.count == 0) continue;
    data.resize(e.count * log.sector_size);
    if (!read_at(log.fd, data.data(), data.size(), static_cast<off_t>(e.data_offset))) {
      rc = report("read the data of an entry from", "the log");
      break;
    }
    if (!write_at(fd, data.data(), data.size(), static_cast<off_t>(e.sector * log.sector_size))) {
      rc = report("write", device);
      break;
    }
  }
  if (rc == 0 && fsync(fd) != 0) rc = report("fsync", device);
  close(fd);
  return rc;
}

// Compares DEVICE with OTHER sector by sector, except where the last entry
// that touched a sector discarded it.
int compare(const log_file& log, const char* device, const char* other) {
  std::vector<bool> discarded;
  for (const entry& e : log.entries) {
    if (e.flags & kMark) continue;
    if (discarded.size() < e.sector + e.count) discarded.resize(e.sector + e.count);
    for (uint64_t s = e.sector; s < e.sector + e.count; ++s) discarded[s] = e.flags & kDiscard;
  }
  int a = open(device, O_RDONLY | O_CLOEXEC);
  if (a < 0) return report("open", device);
  int b = open(other, O_RDONLY | O_CLOEXEC);
  if (b < 0) {
    close(a);
    return report("open", other);
  }
  const size_t chunk = 1 << 20;
  std::vector<unsigned char> x(chunk), y(chunk);
  uint64_t differ = 0, first = 0, skipped = 0;
  int rc = 0;
  for (off_t offset = 0;; offset += static_cast<off_t>(chunk)) {
    ssize_t got_x = read_upto(a, x.data(), chunk, offset);
    ssize_t got_y = got_x < 0 ? 0 : read_upto(b, y.data(), chunk, offset);
    if (got_x < 0 || got_y < 0) {
      rc = report("read", got_x < 0 ? device : other);
      break;
    }
    if (got_x != got_y) {
      std::printf("@@compare sizes differ at byte %lld\n", static_cast<long long>(offset));
      rc = 1;
      break;
    }
    if (got_x == 0) break;
    for (size_t s = 0; s < static_cast<size_t>(got_x); s += log.sector_size) {
      if (std::memcmp(x.data() + s, y.data() + s, log.sector_size) == 0) continue;
      uint64_t sector = (static_cast<uint64_t>(offset) + s) / log.sector_size;
      if (sector < discarded.size() && discarded[sector]) {
        ++skipped;
        continue;
      }
      if (differ++ == 0) first = sector;
    }
  }
  close(a);
  close(b);
  if (rc != 0) return rc;
  std::printf("@@compare %llu sectors differ (first %llu), %llu discarded sectors differ\n",
              static_cast<unsigned long long>(differ), static_cast<unsigned long long>(first),
              static_cast<unsigned long long>(skipped));
  return differ == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string verb = argc > 2 ? argv[1] : "";
  if (!((verb == "list" && argc == 3) || (verb == "replay" && argc == 5) ||
        (verb == "compare" && argc == 5))) {
    std::fprintf(stderr, "usage: %s list LOG | replay LOG DEVICE SET | compare LOG DEVICE OTHER\n",
                 argv[0]);
    return 2;
  }
  log_file log;
  if (read_log(argv[2], &log) != 0) return 2;
  int rc;
  if (verb == "list")
    rc = list(log);
  else if (verb == "replay")
    rc = replay(log, argv[3], argv[4]);
  else
    rc = compare(log, argv[3], argv[4]);
  close(log.fd);
  if (std::fflush(stdout) != 0) return 2;
  return rc < 0 ? 2 : rc;
}
