// The files the host tool writes: each is built under a temporary name in
// the directory it goes to, forced to storage and renamed into place, so its
// own name never holds part of it. SIGINT and SIGTERM remove the temporary
// file being written before the tool ends.
#pragma once

#include <string>

// Installs the handler that removes the armed temporary file on SIGINT and
// SIGTERM, then ends the process by the same signal. A signal that the tool
// was started with ignored stays ignored.
void install_interrupt_cleanup();

// Arms the removal of `path` on SIGINT or SIGTERM, until disarmed. A path
// that does not fit is not armed.
void remove_on_interrupt(const char* path);
void disarm_interrupt_cleanup();

// Creates a new file in the directory of `path`, named ".NAME.XXXXXX" after
// the last component NAME of `path`, with mode 0644 less the umask, and arms
// its removal. Returns its descriptor, its path in `*temporary`, or -1 with
// errno set.
int create_temporary_beside(const char* path, std::string* temporary);

// Forces the temporary file `fd` to storage, renames it to `path` and forces
// `path`'s directory. Returns 0, or -1 with errno set after removing the
// temporary file. Either way its removal is disarmed.
int commit_temporary(int fd, const std::string& temporary, const char* path);

// Removes the temporary file after a failure and disarms its removal,
// keeping errno.
void discard_temporary(const std::string& temporary);
