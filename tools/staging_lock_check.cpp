#include "staging_lock_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "package_info.h"
#include "report.h"
#include "staging_dir.h"

std::string refused_lock_reason(int dir) {
  struct stat st;
  if (fstatat(dir, staging_lock_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return "";
  std::string reason;
  if (!S_ISREG(st.st_mode)) {
    reason = std::string(file_kind(st.st_mode)) + ", not a lock file";
  } else if (st.st_uid != 0) {
    // Judged for the phone, where fota-stage runs as root, not for the user
    // who runs this tool: a build user's own lock file, pushed with the
    // folder, is refused there.
    append_format(&reason, "a lock file owned by uid %u, not by root",
                  static_cast<unsigned>(st.st_uid));
  } else if (st.st_nlink > 1) {
    append_format(&reason, "a lock file with %ju names (a hard link)",
                  static_cast<uintmax_t>(st.st_nlink));
  } else if ((st.st_mode & 07777) != 0600) {
    append_format(&reason, "a lock file of mode %04o, not 0600",
                  static_cast<unsigned>(st.st_mode & 07777));
  }
  return reason;
}
