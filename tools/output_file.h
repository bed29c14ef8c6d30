// The files the host tool writes. A package is written as an unnamed file
// (O_TMPFILE) in the directory it goes to, forced to storage and only then
// linked in under its name, so its name never holds part of it and a run
// that is killed, even by SIGKILL, leaves nothing but, when it replaces a
// file, what commit_output() says. Where the file system has no unnamed
// files it is written under a temporary name beside it instead, which
// SIGINT, SIGTERM and SIGHUP remove before the tool ends.
#pragma once

#include <string>

#include "file_io.h"

// Installs the handler that removes the armed temporary file on SIGINT,
// SIGTERM and SIGHUP, then ends the process by the same signal. A signal
// that the tool was started with ignored stays ignored.
void install_interrupt_cleanup();

// Arms the removal of `path` on those signals, until disarmed. A path that
// does not fit is not armed.
void remove_on_interrupt(const char* path);
void disarm_interrupt_cleanup();

// A file being written for `path`.
struct output_file {
  unique_fd fd;
  unique_fd dir;          // its directory, opened before anything is written, to be synced
  std::string temporary;  // the named temporary file's path; "" for an unnamed file
};

// The directory that `path` names a file in: "." when it has none, "/" for
// the root.
std::string output_directory(const char* path);

// Opens the directory of `path`, which the commit syncs (so one that may be
// written but not read fails here, before anything is written), and a new,
// empty output file in it, with mode 0644 less the umask: unnamed where the file system allows,
// else named
// ".delta-package-HASH.XXXXXX", HASH the 64-bit FNV-1a hash of the last
// component NAME of `path` in 16 hex digits, with its removal armed. The
// name is short, so it fits wherever NAME does. Returns 0, or -1 with errno
// set.
int open_output(const char* path, output_file* out);

// Forces `out` to storage and gives it the name `path`, then forces the
// directory. Without `replace` the name must be free: an existing `path`,
// even one made a moment ago by another run, fails with EEXIST; with it,
// whatever is at `path` is replaced in one rename (a symbolic link itself,
// not its target). An unnamed file is first linked in as
// ".delta-package-HASH.tmp" beside `path` and renamed from there: a run
// killed between the two leaves that name, holding the whole file, and the
// next replacing run on `path` removes it first. Returns 0, or -1 with
// errno set, and leaves no temporary name behind either way.
int commit_output(output_file* out, const char* path, bool replace);

// The name under which a replacing run links its file in beside `path`
// before it renames it over `path`: ".delta-package-HASH.tmp".
std::string replace_temporary(const char* path);

// Removes what a failed run wrote to `out`, keeping errno.
void discard_output(output_file* out);
