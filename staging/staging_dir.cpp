#include "staging_dir.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fscrypt.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "delta_segments.h"
#include "file_io.h"

namespace {

// Descriptors the run keeps for its whole length sit at or above this
// number, so that those it opens on the way (the splitter's package handle,
// shown in its read diagnostic) keep the numbers they have always had. Where
// the descriptor limit leaves no number that high, one stays where it is.
constexpr int kLongLivedFdFloor = 10;

void move_above_low_numbers(unique_fd* fd) {
  int high = fcntl(fd->get(), F_DUPFD_CLOEXEC, kLongLivedFdFloor);
  if (high >= 0) fd->reset(high);
}

// What remove_work_files() takes for each kind, in order: a segment's delta
// file by its index, or the configuration file.
constexpr int kDmConfig = -1;
struct work_kind_files {
  int files[5];
  int count;
};
constexpr work_kind_files kWorkKinds[] = {
    {{0, 1, 2, 3, kDmConfig}, 5},  // WORK_ALL
    {{0}, 1},                      // WORK_KERNEL
    {{1}, 1},                      // WORK_PLATFORM
    {{2}, 1},                      // WORK_SBL
    {{3, kDmConfig}, 2},           // WORK_MODEM
    {{kDmConfig}, 1},              // WORK_DM_CONFIG
};

// Forces `fd` to storage and closes it; prints the fsync line if either
// failed. Returns 0 or -1.
int sync_close_report(unique_fd* fd) {
  if (fsync_and_close(fd) == 0) return 0;
  std::printf(" fsync failed with return value: %d\n", -1);
  return -1;
}

// Forces the entries of `dir` to storage; prints the fsync line if that
// failed. Returns 0 or -1.
int sync_dir_report(const staging_dir& dir) {
  if (fsync_retry(dir.fd.get()) == 0) return 0;
  std::printf(" fsync failed with return value: %d\n", -1);
  return -1;
}

// Makes `name` in `dir` a new, empty regular file that nothing else
// names, in place of a symbolic link or a file with a second hard link.
int replace_with_empty_file(int dir, const char* name) {
  if (unlinkat(dir, name, 0) != 0 && errno != ENOENT) return -1;
  // O_EXCL: whatever appeared under the name meanwhile is not written.
  return open_regular_at(dir, name, O_RDWR | O_CREAT | O_EXCL, kNewFileMode);
}

// Takes the record just opened on `opened`, positions it at its start and
// prints the "Open" line, or the seek's line. Returns the descriptor or -1.
int start_of_record(const staging_dir& dir, int opened) {
  unique_fd fd(opened);
  std::fprintf(stderr, "Open %s/%s\n", dir.path, status_record_name);
  off_t pos = lseek(fd.get(), 0, SEEK_SET);
  if (pos < 0) {
    std::printf(" lseek failed with return value: %d\n", static_cast<int>(pos));
    return -1;
  }
  return fd.release();
}

// Opens fota.status in `dir` for the reset, as open_record_for_rewrite()
// does, printing "Open ..." or "failed to open ...". Returns the descriptor
// or -1.
int open_record_to_reset(const staging_dir& dir) {
  unique_fd fd(open_record_for_rewrite(dir.fd.get()));
  if (!fd.ok()) {
    std::fprintf(stderr, "failed to open %s/%s: %s\n", dir.path, status_record_name,
                 std::strerror(errno));
    return -1;
  }
  return start_of_record(dir, fd.release());
}

// Opens `path` into `dir` with `flags` added to a directory's. Returns 0, or
// -1 with errno set.
int open_directory_into(const char* path, int flags, staging_dir* dir) {
  dir->path = path;
  dir->fd.reset(open_retry(path, O_RDONLY | O_DIRECTORY | flags));
  if (!dir->fd.ok()) return -1;
  move_above_low_numbers(&dir->fd);
  return 0;
}

// Opens the staging directory at `path` as open_staging_dir() does, with
// `flags` added (O_PATH: to look names up only). Returns 0, or -1 with errno
// set.
int open_staging_dir_with(const char* path, int flags, staging_dir* dir) {
  if (open_directory_into(path, O_NOFOLLOW | flags, dir) == 0) return 0;
  if (!staging_dir_is_missing(errno)) return -1;
  // A link in the directory's place is refused, not taken for a missing
  // directory: what it points to is not the directory the lines name.
  int error = errno;
  struct stat st;
  if (fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) error = ELOOP;
  errno = error;
  return -1;
}

// Opens fota.status in the staging directory for the status reader,
// through any name but only a regular file, printing "Open ..." or "Failed
// to open ...": a directory that cannot be opened, or is missing, is the
// record's open failing. The directory is only searched, never listed: a
// user who may look the record up in it may read it. Returns the
// descriptor or -1.
int open_record_to_read() {
  staging_dir dir;
  unique_fd fd;
  if (open_staging_dir_with(staging_dir_path, O_PATH, &dir) == 0) {
    fd.reset(open_regular_at(dir.fd.get(), status_record_name, O_RDONLY));
    // Not found in a locked directory says nothing of the record: the key
    // is what is missing.
    if (!fd.ok() && errno == ENOENT && is_locked_directory(dir.fd.get())) errno = ENOKEY;
  }
  if (!fd.ok()) {
    std::fprintf(stderr, "Failed to open %s/%s: %s\n", staging_dir_path, status_record_name,
                 std::strerror(errno));
    return -1;
  }
  return start_of_record(dir, fd.release());
}

}  // namespace

bool is_locked_directory(int dir) {
  int error = errno;
  // The ioctls want a descriptor opened for reading; `dir` may be one that
  // only looks names up.
  unique_fd readable(open_retry_at(dir, ".", O_RDONLY | O_DIRECTORY));
  fscrypt_get_policy_ex_arg policy{};
  policy.policy_size = sizeof(policy.policy);
  bool locked = false;
  if (readable.ok() && ioctl(readable.get(), FS_IOC_GET_ENCRYPTION_POLICY_EX, &policy) == 0 &&
      policy.policy.version == FSCRYPT_POLICY_V2) {
    fscrypt_get_key_status_arg key{};
    key.key_spec.type = FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER;
    std::memcpy(key.key_spec.u.identifier, policy.policy.v2.master_key_identifier,
                sizeof(key.key_spec.u.identifier));
    locked = ioctl(readable.get(), FS_IOC_GET_ENCRYPTION_KEY_STATUS, &key) == 0 &&
             key.status != FSCRYPT_KEY_STATUS_PRESENT;
  }
  errno = error;
  return locked;
}

header_page initial_header_page() {
  header_page page{};
  std::memcpy(page.preamble, "FOTA", sizeof(page.preamble));
  return page;
}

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

int open_named_folder(const char* path, staging_dir* dir) {
  return open_directory_into(path, 0, dir);
}

int open_staging_dir(const char* path, staging_dir* dir) {
  return open_staging_dir_with(path, 0, dir);
}

bool staging_dir_is_missing(int error) { return error == ENOENT || error == ENOTDIR; }

int check_lock_file(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  // One that another user owns, or that others may open, would let them
  // hold every run up; a new mode would revoke no descriptor opened before.
  if (st.st_uid != geteuid() || (st.st_mode & 07777) != 0600) {
    errno = EPERM;
    return -1;
  }
  return 0;
}

int lock_staging_dir(const staging_dir& dir, unique_fd* lock) {
  // Read-only is enough for flock(2), and lets a lock file that exists be
  // locked on a file system mounted read-only. One with a second name could
  // have its mode changed through this one. A new one is given its mode
  // whatever the umask, before anyone else can open it.
  unique_fd fd(
      open_sole_regular_at(dir.fd.get(), staging_lock_name, O_RDONLY | O_CREAT | O_EXCL, 0600));
  if (fd.ok() && fchmod(fd.get(), 0600) != 0) return -1;
  if (!fd.ok() && errno != EEXIST && errno != EROFS) return -1;
  if (!fd.ok()) {
    // A read-only file system refuses the create before it looks the name
    // up: with no lock file there, the refusal is what stopped the run.
    int create_error = errno;
    fd.reset(open_sole_regular_at(dir.fd.get(), staging_lock_name, O_RDONLY));
    if (!fd.ok() && errno == ENOENT && create_error == EROFS) errno = EROFS;
  }
  if (!fd.ok() || check_lock_file(fd.get()) != 0) return -1;
  move_above_low_numbers(&fd);
  if (retry_on_eintr([&] { return flock(fd.get(), LOCK_EX); }) != 0) return -1;
  lock->reset(fd.release());
  return 0;
}

int remove_delta_name(int dir, const char* name) {
  if (unlinkat(dir, name, 0) == 0 || errno == ENOENT || errno == EISDIR) return 0;
  // A file system may refuse the removal (EROFS, EACCES) before it looks
  // the name up: a name that does not exist holds nothing all the same.
  int error = errno;
  struct stat st;
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return 0;
  errno = error;
  return -1;
}

int open_empty_placeholder(int dir, const char* name) {
  // A file mounted there would be emptied through the mount.
  if (is_mount_root_at(dir, name)) {
    errno = EBUSY;
    return -1;
  }
  int fd = open_sole_regular_at(dir, name, O_RDWR | O_CREAT | O_TRUNC, kNewFileMode);
  if (fd < 0 && (errno == ELOOP || errno == EMLINK)) fd = replace_with_empty_file(dir, name);
  return fd;
}

int open_record_for_rewrite(int dir) {
  return open_sole_regular_at(dir, status_record_name, O_RDWR | O_CREAT | O_TRUNC, kNewFileMode);
}

namespace {

constexpr const char* kLabelName = "security.selinux";

// The SELinux label of the record in `dir`, or nothing when it has none or
// there is no record. Read before the new record is made, so that its
// descriptor is closed again by then: a run that has the descriptors for
// the new record has them for this.
std::vector<char> record_label(int dir) {
  unique_fd record(open_regular_at(dir, status_record_name, O_RDONLY));
  if (!record.ok()) return {};
  ssize_t size = fgetxattr(record.get(), kLabelName, nullptr, 0);
  if (size <= 0) return {};
  std::vector<char> label(size);
  size = fgetxattr(record.get(), kLabelName, label.data(), label.size());
  if (size <= 0) return {};
  label.resize(size);
  return label;
}

// Gives the new record `fd` the SELinux label `label` where it differs from
// what the new file was made with and this user may give it: one whose
// policy does not let it still writes a record, with its own. Given while the
// file is this user's own: once given away, it could be changed only with
// CAP_FOWNER.
void give_record_label(int fd, const std::vector<char>& label) {
  if (label.empty()) return;
  std::vector<char> new_label(label.size());
  ssize_t new_size = fgetxattr(fd, kLabelName, new_label.data(), new_label.size());
  if (new_size == static_cast<ssize_t>(label.size()) && new_label == label) return;
  fsetxattr(fd, kLabelName, label.data(), label.size(), 0);
}

// Gives the new record `fd` the mode of `record`, and its owner and group
// where they differ from what it was made with and this user may give them:
// a user who may not (no CAP_CHOWN) still writes a record, with its own.
// Returns 0, or -1 with errno set.
int copy_record_attributes(int record, int fd) {
  struct stat old_st, new_st;
  if (fstat(record, &old_st) != 0 || fstat(fd, &new_st) != 0) return -1;
  // The mode first, while the file is this user's own: once given away, it
  // could be changed only with CAP_FOWNER.
  mode_t mode = old_st.st_mode & 07777;
  if ((new_st.st_mode & 07777) != mode && fchmod(fd, mode) != 0) return -1;
  if (old_st.st_uid != new_st.st_uid || old_st.st_gid != new_st.st_gid) {
    if (fchown(fd, old_st.st_uid, old_st.st_gid) != 0 && errno != EPERM) return -1;
    // A change of owner clears the set-user-ID bit and an executable's
    // set-group-ID bit: put back, where this user may.
    if ((mode & 06000) != 0 && fstat(fd, &new_st) == 0 && (new_st.st_mode & 07777) != mode) {
      fchmod(fd, mode);
    }
  }
  return 0;
}

}  // namespace

int reserve_record_at(int dir, const header_page& page, record_reservation* reserved,
                      replace_step* failed) {
  *failed = replace_step::open;
  std::vector<char> label = record_label(dir);
  unique_fd fd(replace_with_empty_file(dir, status_record_temporary_name));
  if (!fd.ok()) return -1;
  *failed = replace_step::write;
  // The label now, with its room, while the file is this user's own; the
  // record's mode and owner come when it is written, this user's to reopen
  // until then whatever the umask. The room is taken by the file system's
  // own allocation: the reservation where it can make one, and the write in
  // any case, which a file system that delays allocation still charges for
  // its block.
  give_record_label(fd.get(), label);
  struct stat st;
  if (fchmod(fd.get(), 0600) == 0 && reserve_space(fd.get(), sizeof(page)) == 0 &&
      write_fully(fd.get(), &page, sizeof(page)) == static_cast<int64_t>(sizeof(page)) &&
      fstat(fd.get(), &st) == 0 && fd.close() == 0) {
    *reserved = {st.st_dev, st.st_ino};
    return 0;
  }
  discard_record_reservation(dir);
  return -1;
}

void discard_record_reservation(int dir) {
  int error = errno;
  unlinkat(dir, status_record_temporary_name, 0);
  errno = error;
}

int replace_record_at(int dir, int record, const record_reservation& reserved,
                      const header_page& page, replace_step* failed) {
  *failed = replace_step::open;
  unique_fd fd(open_sole_regular_at(dir, status_record_temporary_name, O_RDWR));
  struct stat st;
  if (fd.ok() && fstat(fd.get(), &st) != 0) fd.reset();
  if (fd.ok() && (st.st_dev != reserved.dev || st.st_ino != reserved.ino)) {
    fd.reset();
    errno = ESTALE;
  }
  if (fd.ok()) {
    // Written again over the same bytes, in the room reserved for them.
    *failed = replace_step::write;
    if (copy_record_attributes(record, fd.get()) == 0 &&
        write_fully(fd.get(), &page, sizeof(page)) == static_cast<int64_t>(sizeof(page))) {
      *failed = replace_step::sync;
      if (fsync_and_close(&fd) == 0) {
        *failed = replace_step::rename;
        if (renameat(dir, status_record_temporary_name, dir, status_record_name) == 0) {
          *failed = replace_step::sync_dir;
          return fsync_retry(dir) == 0 ? 0 : -1;
        }
      }
    }
  }
  discard_record_reservation(dir);
  return -1;
}

namespace {

// Empties the record in `dir` and forces that to storage, keeping no room
// for it; with O_CREAT in `create`, makes a missing one empty too.
int empty_record_with(int dir, int create, record_step* failed) {
  *failed = record_step::open;
  // No record, or something a reader refuses as one, stands for nothing.
  struct stat st;
  if (fstatat(dir, status_record_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return -1;
    if (create == 0) return 0;
  } else if (S_ISLNK(st.st_mode)) {
    // A link stands for no record: taken away, never followed, as a link
    // at a placeholder is.
    if (unlinkat(dir, status_record_name, 0) != 0 && errno != ENOENT) return -1;
    if (create == 0) return 0;
  } else if (!S_ISREG(st.st_mode)) {
    // Nothing the run may remove: what is there stops it before anything
    // changes.
    return refuse_non_regular(st.st_mode);
  }
  unique_fd fd(
      open_sole_regular_at(dir, status_record_name, O_WRONLY | O_TRUNC | create, kNewFileMode));
  if (!fd.ok()) return errno == ENOENT ? 0 : -1;
  *failed = record_step::sync;
  return fsync_and_close(&fd);
}

}  // namespace

int empty_record_at(int dir, record_step* failed) { return empty_record_with(dir, 0, failed); }

int make_empty_record_at(int dir, record_step* failed) {
  return empty_record_with(dir, O_CREAT, failed);
}

namespace {

// Whether this process may remove or rename over another user's file in a
// sticky directory (CAP_FOWNER among its effective capabilities).
bool may_override_sticky() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (syscall(SYS_capget, &header, data) != 0) return true;  // the rename will tell
  return (data[CAP_FOWNER / 32].effective & (1u << (CAP_FOWNER % 32))) != 0;
}

}  // namespace

bool is_mount_root_at(int dir, const char* name) {
  int error = errno;
  struct statx stx;
  bool root = statx(dir, name, AT_SYMLINK_NOFOLLOW, STATX_TYPE, &stx) == 0 &&
              (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
              (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  errno = error;
  return root;
}

int check_replaceable_name(int dir, const char* name) {
  struct stat st, dir_st;
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -1;
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return refuse_non_regular(st.st_mode);
  // A file mounted there could be written through, and neither removed nor
  // renamed over.
  if (is_mount_root_at(dir, name)) {
    errno = EBUSY;
    return -1;
  }
  // In a sticky directory another user's file can be renamed over only by
  // its owner, the directory's or CAP_FOWNER: found out after the copy, the
  // record could not be written.
  uid_t self = geteuid();
  if (fstat(dir, &dir_st) == 0 && (dir_st.st_mode & S_ISVTX) != 0 && st.st_uid != self &&
      dir_st.st_uid != self && !may_override_sticky()) {
    errno = EPERM;
    return -1;
  }
  return 0;
}

namespace {

// Whether `st` is the same file as `name` in `dir`.
bool is_named(int dir, const char* name, const struct stat& st) {
  struct stat named;
  return fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == st.st_dev &&
         named.st_ino == st.st_ino;
}

}  // namespace

int refuse_package_among_outputs(const staging_dir& dir, int package, const char* package_path) {
  struct stat st;
  if (fstat(package, &st) != 0) {
    std::fprintf(stderr, "Failed to open %s: %s\n", package_path, std::strerror(errno));
    return -1;
  }
  const char* names[2 + 2 * kDeltaSegmentCount + 3];
  delta_temporary_name temporaries[kDeltaSegmentCount];
  size_t count = 0;
  names[count++] = status_record_name;
  names[count++] = status_record_temporary_name;
  for (int i = 0; i < kDeltaSegmentCount; ++i) {
    temporaries[i] = temporary_name_of(i);
    names[count++] = delta_segment_table[i].delta_file;
    names[count++] = temporaries[i].text;
  }
  for (const char* name : placeholder_names) names[count++] = name;
  for (const char* name : names) {
    if (!is_named(dir.fd.get(), name, st)) continue;
    std::fprintf(stderr, "Failed to open %s: same file as %s/%s, which staging replaces\n",
                 package_path, dir.path, name);
    return -1;
  }
  return 0;
}

int empty_status_record(const staging_dir& dir) {
  // One rule for the record's two names: a link is taken away, and
  // anything else that is no regular file stops the run here, before
  // anything changes.
  for (const char* name : {status_record_temporary_name, status_record_name}) {
    if (check_replaceable_name(dir.fd.get(), name) == 0) continue;
    std::fprintf(stderr, "failed to open %s/%s: %s\n", dir.path, name, std::strerror(errno));
    return -1;
  }
  record_step failed;
  if (make_empty_record_at(dir.fd.get(), &failed) == 0) return 0;
  // No record to empty, and no room to make one: no record stands for the
  // earlier delta files, so they may go first, and the room they free is
  // the record's. Else a disk full of other files would keep them at every
  // run.
  if (failed == record_step::open && (errno == ENOSPC || errno == EDQUOT)) {
    if (remove_stale_deltas(dir) < 0) return -1;
    if (make_empty_record_at(dir.fd.get(), &failed) == 0) return 0;
  }
  switch (failed) {
    case record_step::open:
      std::fprintf(stderr, "failed to open %s/%s: %s\n", dir.path, status_record_name,
                   std::strerror(errno));
      break;
    case record_step::sync:
      std::printf(" fsync failed with return value: %d\n", -1);
      break;
  }
  return -1;
}

int reserve_status_record(const staging_dir& dir, record_reservation* reserved) {
  replace_step failed;
  if (reserve_record_at(dir.fd.get(), initial_header_page(), reserved, &failed) == 0) return 0;
  if (failed == replace_step::open && errno != ENOSPC && errno != EDQUOT) {
    std::fprintf(stderr, "failed to open %s/%s: %s\n", dir.path, status_record_temporary_name,
                 std::strerror(errno));
  } else {
    std::printf(" write failed with return value: %d\n", -1);
  }
  return -1;
}

int remove_stale_deltas(const staging_dir& dir) {
  for (int i = 0; i < kDeltaSegmentCount; ++i) unlinkat(dir.fd.get(), temporary_name_of(i).text, 0);
  // The new record will need the name: what cannot be cleared from it (a
  // directory, an immutable file) stops the run before the copy, with the
  // line its open would give.
  if (unlinkat(dir.fd.get(), status_record_temporary_name, 0) != 0 && errno != ENOENT) {
    std::fprintf(stderr, "failed to open %s/%s: %s\n", dir.path, status_record_temporary_name,
                 std::strerror(errno));
    return -1;
  }
  return remove_delta_files(dir);
}

int remove_delta_files(const staging_dir& dir) {
  int result = 0;
  for (const delta_segment& segment : delta_segment_table) {
    if (remove_delta_name(dir.fd.get(), segment.delta_file) == 0) continue;
    std::printf(" unlink failed with return value: %d\n", -1);
    result = -1;
  }
  if (sync_dir_report(dir) < 0) result = -1;
  return result;
}

int create_placeholder_images(const staging_dir& dir) {
  int result = 0;
  for (const char* name : placeholder_names) {
    unique_fd fd(open_empty_placeholder(dir.fd.get(), name));
    if (!fd.ok()) {
      std::fprintf(stderr, "Failed to open %s/%s: %s\n", dir.path, name, std::strerror(errno));
      result = -1;
    } else if (sync_close_report(&fd) < 0) {
      result = -1;
    }
  }
  if (result < 0) return -1;
  return sync_dir_report(dir);
}

int reset_update_status(const staging_dir& dir, const record_reservation& reserved) {
  unique_fd record(open_record_to_reset(dir));
  if (!record.ok()) {
    discard_record_reservation(dir.fd.get());
    return -1;
  }
  replace_step failed;
  bool done =
      replace_record_at(dir.fd.get(), record.get(), reserved, initial_header_page(), &failed) == 0;
  // Each step's line in order, up to the one that failed.
  if (!done && failed == replace_step::open) {
    std::fprintf(stderr, "failed to open %s/%s: %s\n", dir.path, status_record_temporary_name,
                 std::strerror(errno));
    return -1;
  }
  if (!done && failed == replace_step::write) {
    std::printf(" write failed with return value: %d\n", -1);
    return -1;
  }
  std::printf(" Bytes Write: %d\n", static_cast<int>(sizeof(header_page)));
  if (!done && failed == replace_step::sync) {
    std::printf(" fsync failed with return value: %d\n", -1);
    return -1;
  }
  if (!done && failed == replace_step::rename) {
    std::printf(" rename failed with return value: %d\n", -1);
    return -1;
  }
  // The record is forced out and in place; then its entry is synced.
  std::printf(" fsync after write: %d\n", 0);
  if (!done) {
    std::printf(" fsync failed with return value: %d\n", -1);
    return -1;
  }
  return 0;
}

int read_update_status() {
  unique_fd fd(open_record_to_read());
  if (!fd.ok()) return -1;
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
  // Without a staging directory there is nothing to lock, and each removal
  // from it fails; so does each from a config directory that cannot be
  // opened.
  staging_dir staging;
  unique_fd lock;
  bool have_staging = open_staging_dir(staging_dir_path, &staging) == 0;
  if (have_staging ? lock_staging_dir(staging, &lock) < 0 : !staging_dir_is_missing(errno)) {
    std::fprintf(stderr, "Failed to lock %s: %s\n", staging_dir_path, std::strerror(errno));
    return -1;
  }
  staging_dir config;
  bool have_config = open_staging_dir(dm_config_dir_path, &config) == 0;

  int result = 0;
  bool removed[2] = {false, false};  // from the staging directory, from the config's
  for (int i = 0; i < entry.count; ++i) {
    bool is_config = entry.files[i] == kDmConfig;
    const staging_dir& dir = is_config ? config : staging;
    bool present = is_config ? have_config : have_staging;
    // A delta file goes with its temporary name, which a killed run leaves
    // with the segment's space reserved; that one may well be missing.
    if (!is_config && present) {
      delta_temporary_name temporary = temporary_name_of(entry.files[i]);
      if (unlinkat(dir.fd.get(), temporary.text, 0) == 0) {
        removed[0] = true;
      } else if (errno != ENOENT) {
        result = -1;
        if (kind != WORK_ALL) {
          std::printf(" unlink failed with return value: %d\n", -1);
          break;
        }
      }
    }
    const char* name = is_config ? dm_config_name : delta_segment_table[entry.files[i]].delta_file;
    if (present && unlinkat(dir.fd.get(), name, 0) == 0) {
      removed[is_config] = true;
      continue;
    }
    result = -1;
    // Removing everything is best effort and quiet; one kind stops and says so.
    if (kind == WORK_ALL) continue;
    std::printf(" unlink failed with return value: %d\n", -1);
    break;
  }
  // The removals are on storage before the result says they happened.
  if (removed[0] && sync_dir_report(staging) < 0) result = -1;
  if (removed[1] && sync_dir_report(config) < 0) result = -1;
  return result;
}

int flush_standard_output(const char* program) {
  // Only the flush's own failure leaves its reason in errno; an earlier
  // one, of a write that the stream made on its own, is long gone.
  int rc = std::fflush(stdout);
  if (rc == 0 && !std::ferror(stdout)) return 0;
  int error = rc != 0 ? errno : EIO;
  std::fprintf(stderr, "%s: write error: %s\n", program, std::strerror(error));
  return -1;
}
