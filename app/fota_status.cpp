// fota-status: reads the update status record or removes staging work files,
// for integrators checking a device or a test root by hand.
//
//   fota-status read
//   fota-status remove all|kernel|platform|sbl|modem|dm-config
//
// `read` prints "status: N" with what the reader returned; `remove` prints
// "remove: N". Both exit 0 when the result is 0 or more, else 1; 2 on a
// usage error. The staging code prints its own lines as usual. A line that
// could not be written fails the command.

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "staging_dir.h"

namespace {

struct kind_name {
  const char* name;
  work_file_kind kind;
};

constexpr kind_name kKindNames[] = {
    {"all", WORK_ALL}, {"kernel", WORK_KERNEL}, {"platform", WORK_PLATFORM},
    {"sbl", WORK_SBL}, {"modem", WORK_MODEM},   {"dm-config", WORK_DM_CONFIG},
};

constexpr const char* kUsage =
    "usage: fota-status read\n"
    "       fota-status remove all|kernel|platform|sbl|modem|dm-config\n";

// Standard output is fully buffered off a terminal: what it could not
// write shows only when it is flushed, so the exit status waits for that.
int finish_output(int status) {
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
  std::fprintf(stderr, "fota-status: write error: %s\n", std::strerror(errno));
  return status > 1 ? status : 1;
}

int run(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("fota-status %s\n", FOTA_VERSION);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "read") == 0) {
    int status = read_update_status();
    std::printf("status: %d\n", status);
    return status < 0 ? 1 : 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "remove") == 0) {
    for (const kind_name& k : kKindNames) {
      if (std::strcmp(argv[2], k.name) != 0) continue;
      int result = remove_work_files(k.kind);
      std::printf("remove: %d\n", result);
      return result < 0 ? 1 : 0;
    }
  }
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) { return finish_output(run(argc, argv)); }
