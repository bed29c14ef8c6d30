// fota-status: reads the update status record or removes staging work files,
// for integrators checking a device or a test root by hand.
//
//   fota-status read
//   fota-status remove all|kernel|platform|sbl|modem|dm-config
//
// `read` prints "status: N" with what the reader returned; `remove` prints
// "remove: N". Both exit 0 when the result is 0 or more, else 1; 2 on a
// usage error, which names what was wrong. The staging code prints its own
// lines as usual. A line that could not be written fails the command.

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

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

// A usage error: one line that names what was wrong, then the usage, on
// standard error. Returns 2.
int usage_error(const char* problem, const char* arg) {
  // The argument as the reader shows a record's bytes: it cannot break the
  // line or send control bytes to a terminal.
  size_t length = std::strlen(arg);
  char* shown = static_cast<char*>(std::malloc(4 * length + 1));
  if (shown == nullptr) return 2;
  size_t at = 0;
  for (size_t i = 0; i < length; ++i) {
    at += append_shown_byte(shown + at, static_cast<unsigned char>(arg[i]));
  }
  shown[at] = '\0';
  std::fprintf(stderr, "fota-status: %s '%s'\n%s", problem, shown, kUsage);
  std::free(shown);
  return 2;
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
    return usage_error("unknown kind", argv[2]);
  }
  if (argc < 2) {
    std::fprintf(stderr, "fota-status: no command given\n%s", kUsage);
    return 2;
  }
  // A command or option it knows, with the wrong number of arguments.
  for (const char* known : {"read", "--help", "-h", "--version"}) {
    if (std::strcmp(argv[1], known) != 0) continue;
    std::fprintf(stderr, "fota-status: %s takes no argument\n%s", known, kUsage);
    return 2;
  }
  if (std::strcmp(argv[1], "remove") == 0) {
    std::fprintf(stderr, "fota-status: remove takes one kind\n%s", kUsage);
    return 2;
  }
  return usage_error(argv[1][0] == '-' ? "unknown option" : "unknown command", argv[1]);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything is opened: a closed standard stream must not lend its
  // number to a file that the tool opens.
  if (open_standard_descriptors() < 0) return 2;
  // A reader that goes away must not stop a removal half way: a write to a
  // broken pipe fails (EPIPE), and the flush below says so.
  signal(SIGPIPE, SIG_IGN);
  int status = run(argc, argv);
  // Standard output is fully buffered off a terminal: what it could not
  // write shows only when it is flushed, so the exit status waits for that.
  if (flush_standard_output("fota-status") < 0 && status < 1) status = 1;
  return status;
}
