// The lock file of a staging directory as fota-stage and fota-status see it:
// a directory whose fota.lock they refuse cannot be staged again until that
// file is removed.
#pragma once

#include <string>

// The end of the line for a lock file that they refuse, after what was found.
inline constexpr const char* kRefusedLockAdvice =
    ", which fota-stage refuses; remove it when no staging run is under way";

// What makes the lock file in the directory `dir` one that fota-stage and
// fota-status, run as root on the phone, refuse: another owner than root, a
// second name, anything but a regular file, a mode other than 0600 ("a lock
// file owned by uid 1000, not by root", ...), whoever runs this tool. "" when
// there is no lock file, when it is one they take, or when it cannot be
// looked at.
std::string refused_lock_reason(int dir);
