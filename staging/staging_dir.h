// The staging directory: its fixed paths, the update status record and the
// bookkeeping files that sit beside the delta files.
#pragma once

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

// The lock file in a staging directory (and in a folder that delta-package
// extracts into): empty, mode 0600, so that only its owner can open it and
// so only another staging run can make a run wait. It is never removed, and
// holds nothing that the updater reads.
inline constexpr const char* staging_lock_name = "fota.lock";

// Work-file table: index -> fixed path. Other code refers to entries by index.
enum work_file_index : int {
  WORK_FILE_DELTA_SBL = 0,
  WORK_FILE_DELTA_KERNEL = 1,
  WORK_FILE_DELTA_MODEM = 2,
  WORK_FILE_DELTA_PLATFORM = 3,
  WORK_FILE_DM_CONFIG = 4,
  WORK_FILE_UPDATE_STATUS = 5,
  WORK_FILE_COUNT = 6,
};

inline constexpr const char* work_file_table[WORK_FILE_COUNT] = {
    FOTA_ROOT "/data/fota/delta.Sbl",           FOTA_ROOT "/data/fota/delta.zImage",
    FOTA_ROOT "/data/fota/delta.modem",         FOTA_ROOT "/data/fota/delta.platform",
    FOTA_ROOT "/data/data/velqara/2400258.cfg", FOTA_ROOT "/data/fota/fota.status",
};

// The delta files in segment order: kernel, platform, sbl, modem.
inline constexpr work_file_index delta_file_table[4] = {
    WORK_FILE_DELTA_KERNEL,
    WORK_FILE_DELTA_PLATFORM,
    WORK_FILE_DELTA_SBL,
    WORK_FILE_DELTA_MODEM,
};

// A delta file is built under its path with this suffix and renamed into
// place once it is on storage, so its own name never holds part of a
// segment. What an interrupted run leaves under it is removed with the
// stale delta files.
inline constexpr char delta_temporary_suffix[] = ".tmp";

// What remove_work_files() removes.
enum work_file_kind : int {
  WORK_ALL = 0,        // the four delta files, then the config file
  WORK_KERNEL = 1,     // delta.zImage
  WORK_PLATFORM = 2,   // delta.platform
  WORK_SBL = 3,        // delta.Sbl
  WORK_MODEM = 4,      // delta.modem, then the config file
  WORK_DM_CONFIG = 5,  // the device-management client's config file
};

// Empty placeholder image files, created in this order.
inline constexpr const char* placeholder_image_table[3] = {
    FOTA_ROOT "/data/fota/fota_Sbl",
    FOTA_ROOT "/data/fota/fota_zImage",
    FOTA_ROOT "/data/fota/fota_modem",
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

// Takes the staging directory's lock: flock(2) LOCK_EX on `*dir`, a
// descriptor of the directory itself, so no lock file is ever left behind
// and a process that dies releases its lock. Waits, silently, for another
// holder. Returns 0 with the lock held, or -1 with
// errno set when the directory cannot be opened or locked; then nothing is
// held.
int lock_staging_dir(unique_fd* dir);

// Takes the earlier record's word away before anything it vouches for
// changes: empties fota.status in place and forces that to storage, so that
// until a new record is written a reader finds none. A record that does not
// exist is not created, and what is not a regular file is left alone.
// Returns 0, or -1 after printing why the record could not be emptied (one
// with a second name is never written through); then it may still vouch
// for the delta files, which must stay as they are.
int withdraw_update_status();

// Removes the four delta files and forces the directory to storage. A
// missing file is fine, and so is a directory under a delta file's name: it
// is no delta file, and the copy of that segment fails on it. Anything else
// that stays under a delta file's name leaves a set that can be neither
// whole nor empty: its removal prints the unlink line and the result is -1.
// `*last_error` receives the error of the last removal that failed (a
// missing file's included), or 0 when none failed. A failed sync of the
// directory prints its line and makes the result -1 too.
int remove_delta_files(int* last_error);

// Removes the temporary files that an interrupted run left, then the delta
// files of an earlier run as remove_delta_files() does.
int remove_stale_deltas(int* last_error);

// Rewrites fota.status in place with the initial record, forces it to
// storage and syncs the directory, had the record to be created. A record
// with a second name is not written through. Returns 0, or -1 after printing
// why.
int reset_update_status();

// Creates the placeholder image files empty, or empties them, and forces
// them and the directory to storage. A file that cannot be opened, or that
// has a second name, is left alone silently; a failed sync prints its line.
void create_placeholder_images();

// Appends `byte` to `out` as the status reader shows a record's bytes:
// itself if printable, a backslash as \\, anything else as a \xHH escape,
// so that a damaged record cannot send control bytes to the console.
// Returns the number of bytes appended, at most 4; `out` must have room for
// 5, as an escape is written with its terminating NUL.
size_t append_shown_byte(char* out, unsigned char byte);

// Reads fota.status and returns its status word, or -1 after printing why
// (which a stored status of -1 cannot be told from). Changes nothing on disk
// and never waits for a staging run: a run withdraws the record before it
// changes anything the record vouches for, so the record is true at every
// moment (empty, and so -1, while a run replaces the delta files).
int read_update_status();

// Removes the work files of one kind, in table order. WORK_ALL attempts every
// removal and prints nothing; the other kinds stop at the first failed
// removal and print it. A missing file counts as a failure. Returns 0 when
// every attempted removal succeeded, else -1; -1 for an unknown kind, which
// removes nothing. Holds the staging directory's lock exclusively.
int remove_work_files(work_file_kind kind);
