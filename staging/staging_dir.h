// The staging directory: its fixed names, its lock, the update status record
// and the bookkeeping files that sit beside the delta files.
//
// The directory is opened once, and every file in it is reached through
// that descriptor (openat, unlinkat, renameat, fsync of the descriptor
// itself): a path swapped underneath after the lock changes nothing, and the
// lock guards exactly the directory that is written. Lines still name each
// file by its full path.
#pragma once

#include <sys/types.h>

#include <bit>
#include <cstddef>
#include <cstdint>

#include "file_io.h"

// Root under which /data lives. Empty in the shipped tool; a test build sets
// it to a throwaway directory at compile time. There is no run-time override.
#ifndef FOTA_ROOT
#define FOTA_ROOT ""
#endif

// The staging directory itself.
inline constexpr const char* staging_dir_path = FOTA_ROOT "/data/fota";

// The lock file in a staging directory: empty, mode 0600, so that only its owner can open it and
// so only another staging run can make a run wait. It is never removed, and
// holds nothing that the updater reads.
inline constexpr const char* staging_lock_name = "fota.lock";

// The update status record's name in the staging directory, and the name
// a new record is written under before it takes the record's place.
inline constexpr const char* status_record_name = "fota.status";
inline constexpr const char* status_record_temporary_name = "fota.status.tmp";

// Empty placeholder image files, created in this order.
inline constexpr const char* placeholder_names[3] = {"fota_Sbl", "fota_zImage", "fota_modem"};

// The device-management client's configuration file, which fota-status
// removes on request.
inline constexpr const char* dm_config_dir_path = FOTA_ROOT "/data/data/velqara";
inline constexpr const char* dm_config_name = "2400258.cfg";

// What remove_work_files() removes.
enum work_file_kind : int {
  WORK_ALL = 0,        // the four delta files, then the config file
  WORK_KERNEL = 1,     // delta.zImage
  WORK_PLATFORM = 2,   // delta.platform
  WORK_SBL = 3,        // delta.Sbl
  WORK_MODEM = 4,      // delta.modem, then the config file
  WORK_DM_CONFIG = 5,  // the device-management client's config file
};

// The update status record, the whole content of fota.status:
//   offset  size  field
//        0     4  preamble  "FOTA"
//        4     4  status    int32, little-endian; 0 in the initial record
//        8    28  reserved  zero in the initial record, never interpreted
struct header_page {
  char preamble[4];
  int32_t status;
  uint8_t reserved[28];
};
static_assert(sizeof(header_page) == 36);
static_assert(std::endian::native == std::endian::little,
              "header_page.status is stored in host order, which must be little-endian");

// The initial record: "FOTA" and 32 zero bytes.
header_page initial_header_page();

// A directory opened once. `path` names it in lines.
struct staging_dir {
  unique_fd fd;
  const char* path = nullptr;
};

// Opens the directory at `path` into `dir`. Nothing creates a directory
// that does not exist: the open fails, as staging_dir_is_missing() tells
// apart, and the caller decides then what a run without it does. A symbolic
// link in its place is refused (ELOOP), as every line names the directory
// by `path`. Returns 0, or -1 with errno set.
int open_staging_dir(const char* path, staging_dir* dir);

// Opens the folder that a user named on the build machine into `dir`, as
// open_staging_dir() does but through a symbolic link at `path`, as cp and
// tar take a folder named on their command line. Returns 0, or -1 with errno
// set.
int open_named_folder(const char* path, staging_dir* dir);

// Whether `error`, from a failed open_staging_dir(), says that no directory
// exists at the path (ENOENT, ENOTDIR), rather than that one could not be
// opened.
bool staging_dir_is_missing(int error);

// Fails (EPERM) unless the open lock file `fd` is the runs' own: owned by
// this process's user and of mode 0600, so that nobody else can have it
// open. Returns 0, or -1 with errno set.
int check_lock_file(int fd);

// Takes the directory's lock: flock(2) LOCK_EX on its lock file, which is
// created empty with mode 0600, whatever the umask, when absent, so that a
// reader of the directory cannot hold a run up. A lock file that is no
// regular file, has a second name (EMLINK) or fails check_lock_file()
// (EPERM) is refused and left as it is. Waits, silently, for another
// holder. Returns 0 with the lock held in `*lock` (released when it closes or the process
// ends), or -1 with errno set; then nothing is held. On a read-only file
// system with no lock file, errno is EROFS, which stopped its creation.
int lock_staging_dir(const staging_dir& dir, unique_fd* lock);

// Removes the delta file, or delta temporary file, `name` from `dir`: a link
// itself, never its target. Returns 0 when nothing is left there that a
// reader could take for a delta file (a missing name, whatever error the
// file system gave first, or a directory, on which the copy of that segment
// then fails), else -1 with errno set.
int remove_delta_name(int dir, const char* name);

// Whether `name` in `dir` is the root of a mount (a file bind-mounted
// there), where the kernel can tell (statx). Leaves errno alone.
bool is_mount_root_at(int dir, const char* name);

// Fails unless a run may use `name` in `dir` as a record's name: absent, a
// regular file or a symbolic link (else as refuse_non_regular() says), no
// mount point (EBUSY), and, in a sticky directory, a file that this user may
// rename over (its own, in its own directory, or with CAP_FOWNER; else
// EPERM), so that the record written after the copy can take its place.
// Returns 0, or -1 with errno set.
int check_replaceable_name(int dir, const char* name);

// Opens the placeholder `name` in `dir` for writing, created with mode
// 0644 less the umask when absent, and empty. A mount point there is
// refused (EBUSY): it would be emptied through the mount. A symbolic link, or a file
// with a second hard link, under the name is unlinked and a new file made in
// its place, so nothing outside the directory is written. Returns the
// descriptor, or -1 with errno set (a directory, an immutable file, ...).
int open_empty_placeholder(int dir, const char* name);

// The step of emptying the status record that failed.
enum class record_step {
  open,  // nothing was changed
  sync,  // emptied, but not forced to storage
};

// Empties the status record in `dir` in place (same inode, owner, mode and
// label) and forces that to storage; its room is the caller's to reserve,
// once the earlier delta files have freed theirs. A missing record is left
// missing, and a symbolic link under its name, which a reader refuses, is
// taken away (never followed); anything else that is no regular file (a
// directory, a FIFO, a device) fails the open step as refuse_non_regular()
// says, and is left as it is. Returns 0, or -1 with errno set and `*failed`
// saying which step failed.
int empty_record_at(int dir, record_step* failed);

// Empties the status record in `dir` in place, as empty_record_at() does,
// or makes a missing one (or one whose link it took away) empty, and forces
// that to storage; keeps no room for it: a staging run
// stands for nothing until it writes the record, and keeps the record's
// room only once the earlier delta files have freed theirs, so that a full
// disk cannot stop every run before it frees anything. Returns 0, or -1 with
// errno set and `*failed` saying which step failed.
int make_empty_record_at(int dir, record_step* failed);

// Opens the status record in `dir` for rewriting: created with mode 0644
// less the umask when absent, emptied when present; never one with a second
// name (EMLINK) or anything but a regular file. Returns the descriptor or -1
// with errno set.
int open_record_for_rewrite(int dir);

// The step of replacing the status record that failed.
enum class replace_step {
  open,      // the temporary record could not be made
  write,     // its attributes or its bytes could not be written
  sync,      // it could not be forced to storage
  rename,    // it could not take the record's place
  sync_dir,  // the directory could not be forced to storage
};

// The new record from its reservation until it takes the record's place:
// the temporary file's identity, so that the record put in place is the file
// that was made and reserved, never one found again by its name.
struct record_reservation {
  dev_t dev = 0;
  ino_t ino = 0;
};

// Makes the new record of `dir` before anything is copied, so that its room
// is one the file system has given rather than one estimated: under the
// temporary name, made anew (a symbolic link there is taken away first)
// with the SELinux label of the record it will replace where this user may
// give it, this user's to reopen, its blocks reserved (fallocate) and `page`
// written into it, not yet forced out. Whatever the file system keeps back for
// itself (ext4's reserved clusters, which not even root is given), the
// file's node and its entry, and encryption are all counted by the file
// system itself. Returns 0 with `*reserved` set, or -1 with errno set
// (ENOSPC or EDQUOT: no room) and `*failed` saying which step failed (open:
// the file could not be made; write: its mode, room or bytes); the
// temporary name is gone then.
int reserve_record_at(int dir, const header_page& page, record_reservation* reserved,
                      replace_step* failed);

// Removes the reserved new record of `dir` that a run stopping early will not
// put in place. Leaves errno alone.
void discard_record_reservation(int dir);

// Puts `page` in place as the status record of `dir` in the file reserved
// by reserve_record_at(): reopened under the temporary name (ESTALE when
// what is there now is not the reserved file), given the mode of `record`
// (the record it replaces, open) and its owner and group where this user
// may give them, `page` written again into its reserved
// room, forced to storage, renamed over the record, and the directory
// synced. A power cut leaves the record it replaces or the whole
// new one, never part of one: written in place, a record whose data the
// file system keeps in a block of its own (f2fs does for every encrypted
// file) is a block and a node that the disk may keep one without the other.
// Returns 0, or -1 with errno set and `*failed` saying which step failed;
// the temporary name is gone then, and the record is as it was, or (the
// directory's sync failed) the new one.
int replace_record_at(int dir, int record, const record_reservation& reserved,
                      const header_page& page, replace_step* failed);

// Whether the directory `dir` (any descriptor of it, O_PATH included) is
// encrypted per file under a v2 policy whose key is absent, as on a phone
// before its first unlock: its plain names are then not found, the names on
// storage being ciphertext, though the files may well be there. A v1
// policy's key may sit in a keyring that the kernel's key status does not
// see; such a directory is not taken for locked. Leaves errno as it was.
bool is_locked_directory(int dir);

// The steps of a staging run, in the order the driver takes them. Each
// prints its own lines, as the device always has, and returns 0 or -1.

// Refuses the package open on `package`, named `package_path` in the line,
// when it is one of the files that a run in `dir` empties, removes or
// replaces (the same file under the record's name or its temporary name, a
// delta file's or its temporary name, or a placeholder's): what is staged
// is the file that was opened, and a run must never destroy it unread.
// Prints "Failed to open <package>: same file as <path>, which staging
// replaces" and returns -1 then, or when the package cannot be looked at;
// else 0. Changes nothing.
int refuse_package_among_outputs(const staging_dir& dir, int package, const char* package_path);

// Empties fota.status, or makes it empty, as make_empty_record_at() does:
// emptied and on storage before any delta file is removed, so that until a
// new record is written a reader finds none. First the record's two names
// are looked at: a symbolic link under either is taken away, and anything
// that the record could not replace after the copy, as
// check_replaceable_name() says (a directory, a FIFO, a socket, a device,
// a mount point, another user's file in a sticky directory), stops the run
// before anything changes ("failed to open <name>: <error>"). A missing
// record that there is no room to make stands for nothing: the earlier
// delta files go first, as remove_stale_deltas() takes them, and the record
// is made then. On failure nothing has been changed when the open failed
// ("failed to open ..."; but for those delta files, when the room lacked),
// and the record is left empty when its fsync failed (" fsync failed ...").
int empty_status_record(const staging_dir& dir);

// Removes what an interrupted run left under the delta files' and the
// record's temporary names, then the delta files, as remove_delta_files()
// does.
int remove_stale_deltas(const staging_dir& dir);

// Removes the four delta files and forces the directory to storage. For a
// name that still holds something afterwards, prints the unlink line; a
// failed sync prints its line. Returns 0, or -1 when a name could not be
// cleared or the sync failed.
int remove_delta_files(const staging_dir& dir);

// Creates the placeholder image files empty, or empties them, forces each
// and then the directory to storage. A placeholder that cannot be made
// empty prints "Failed to open <path>: <error>", one that cannot be forced
// " fsync failed ..."; the result is then -1.
int create_placeholder_images(const staging_dir& dir);

// Reserves the new record's room in the file system as reserve_record_at()
// does, with the record's attributes, once the earlier files have gone and
// before any delta file reserves its own: a package that leaves no room for
// the record then fails its split before a byte is copied. Prints " write
// failed with return value: -1" when the file system has no room for it,
// "failed to open <dir>/fota.status.tmp: <error>" when the file cannot be
// made for another reason. Returns 0 with `*reserved` set, or -1.
int reserve_status_record(const staging_dir& dir, record_reservation* reserved);

// Opens fota.status as open_record_for_rewrite() does, then puts the
// initial record in place in the reserved file as replace_record_at() does,
// printing each step's line; " fsync after write: 0" once the new record is
// forced out and in place, before the directory's sync. Returns 0, or -1
// after printing why.
int reset_update_status(const staging_dir& dir, const record_reservation& reserved);

// Appends `byte` to `out` as the status reader shows a record's bytes:
// itself if printable, a backslash as \\, anything else as a \xHH escape,
// so that a damaged record cannot send control bytes to the console.
// Returns the number of bytes appended, at most 4; `out` must have room for
// 5, as an escape is written with its terminating NUL.
size_t append_shown_byte(char* out, unsigned char byte);

// Reads fota.status and returns its status word, or -1 after printing why
// (which a stored status of -1 cannot be told from). Changes nothing on disk
// and never waits for a staging run: a run empties the record before it
// changes anything the record stands for, so the record is true at every
// moment (empty, and so -1, while a run replaces the delta files).
int read_update_status();

// Removes the work files of one kind, in the kind's order, each delta file
// after its temporary name (which may be missing), holding the
// staging directory's lock as a staging run does; removes nothing when an
// existing staging directory cannot be locked ("Failed to lock ..."), and
// fails each removal from a directory that does not exist. WORK_ALL
// attempts every removal and prints nothing; the other kinds stop at the
// first failed removal and print it. A missing file counts as a failure.
// The removals are forced to storage with a sync of their directory.
// Returns 0 when every attempted removal succeeded, else -1; -1 for an
// unknown kind, which removes nothing.
int remove_work_files(work_file_kind kind);

// Flushes standard output and says on standard error when what it carried
// was lost: "<program>: write error: <reason>". Returns 0, or -1 then.
int flush_standard_output(const char* program);
