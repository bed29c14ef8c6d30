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
#include <cstring>
#include <string>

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

constexpr const char* kReadSynopsis = "fota-status read\n";
constexpr const char* kRemoveSynopsis =
    "fota-status remove all|kernel|platform|sbl|modem|dm-config\n";

constexpr const char* kReadHelp =
    "\n"
    "Reads the update status record /data/fota/fota.status and prints\n"
    "\"status: N\": its status word, or -1 when the record cannot be read, is too\n"
    "short or does not begin with FOTA (a stored -1 reads the same). Prints \"Open\n"
    "PATH\" or why it could not be opened on standard error, and the failing step\n"
    "on standard output. Never waits for a staging run. Exit status 0 for a\n"
    "status of 0 or more, 1 otherwise, 2 for a usage error.\n";

constexpr const char* kRemoveHelp =
    "\n"
    "Removes the staging work files of one kind, holding the staging directory's\n"
    "lock as fota-stage does, and prints \"remove: 0\", or \"remove: -1\" when a\n"
    "removal failed (a missing file included) or the directory cannot be locked:\n"
    "  all        the four delta files, then the client's configuration file,\n"
    "             attempting each and printing nothing more\n"
    "  kernel     delta.zImage\n"
    "  platform   delta.platform\n"
    "  sbl        delta.Sbl\n"
    "  modem      delta.modem, then the configuration file\n"
    "  dm-config  the configuration file, /data/data/velqara/2400258.cfg\n"
    "Except for all, the first removal that fails prints \" unlink failed with\n"
    "return value: -1\" and stops. The status record and the placeholders are never\n"
    "removed. Exit status 0 for 0, 1 for -1, 2 for a usage error.\n";

constexpr const char* kOverview =
    "\n"
    "Reads the update status record that fota-stage writes, or removes the staging\n"
    "work files, as the update client does:\n"
    "  read     prints \"status: N\", the record's status word, or -1\n"
    "  remove   removes the work files of one kind and prints \"remove: 0\", or\n"
    "           \"remove: -1\" when a removal failed\n"
    "'fota-status COMMAND --help' (or -h) describes each command; --version\n"
    "prints the version. Exit status 0 for a result of 0 or more, 1 otherwise, 2\n"
    "for a usage error.\n";

// The help of a command, or of the tool for nullptr, on standard output.
// Returns 0.
int show_help(const char* command) {
  if (command == nullptr) {
    std::printf("usage: %s       %s%s", kReadSynopsis, kRemoveSynopsis, kOverview);
  } else if (std::strcmp(command, "read") == 0) {
    std::printf("usage: %s%s", kReadSynopsis, kReadHelp);
  } else {
    std::printf("usage: %s%s", kRemoveSynopsis, kRemoveHelp);
  }
  return 0;
}

// A usage error: one line that names what was wrong, `arg` shown as the
// reader shows a record's bytes (it cannot break the line or send control
// bytes to a terminal), then the way to the help of `command` (nullptr: of
// the tool), on standard error. Returns 2.
int usage_error(const char* command, const char* problem, const char* arg = nullptr) {
  std::string line = "fota-status: ";
  line += problem;
  if (arg != nullptr) {
    line += " '";
    char shown[5];
    for (const char* c = arg; *c != '\0'; ++c) {
      line.append(shown, append_shown_byte(shown, static_cast<unsigned char>(*c)));
    }
    line += "'";
  }
  line += "\nTry 'fota-status ";
  if (command != nullptr) line = line + command + " ";
  line += "--help'.\n";
  std::fputs(line.c_str(), stderr);
  return 2;
}

bool is_help(const char* arg) {
  return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0;
}

int run(int argc, char** argv) {
  if (argc < 2) return usage_error(nullptr, "no command given");
  const char* command = argv[1];
  bool is_read = std::strcmp(command, "read") == 0;
  bool is_remove = std::strcmp(command, "remove") == 0;
  // --help anywhere asks for help: the command's, after a command.
  for (int i = 1; i < argc; ++i) {
    if (is_help(argv[i])) return show_help(is_read || is_remove ? command : nullptr);
  }
  if (std::strcmp(command, "--version") == 0) {
    if (argc != 2) return usage_error(nullptr, "--version takes no argument");
    std::printf("fota-status %s\n", FOTA_VERSION);
    return 0;
  }
  if (is_read) {
    if (argc != 2) return usage_error("read", "read takes no argument");
    int status = read_update_status();
    std::printf("status: %d\n", status);
    return status < 0 ? 1 : 0;
  }
  if (is_remove) {
    if (argc != 3) return usage_error("remove", "remove takes one kind");
    for (const kind_name& k : kKindNames) {
      if (std::strcmp(argv[2], k.name) != 0) continue;
      int result = remove_work_files(k.kind);
      std::printf("remove: %d\n", result);
      return result < 0 ? 1 : 0;
    }
    return usage_error("remove", "unknown kind", argv[2]);
  }
  return usage_error(nullptr, command[0] == '-' ? "unknown option" : "unknown command", command);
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
