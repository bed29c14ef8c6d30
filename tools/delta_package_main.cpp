// delta-package: checks, extracts and builds delta packages on the build
// machine, before a package reaches a phone, and checks a phone's staging
// directory against its package.
//
//   delta-package info [--json] PKG...
//   delta-package extract PKG DIR
//   delta-package create [-f] [-d DATA_OFFSET] [-t TRAILING] OUTPUT
//                        [KERNEL [PLATFORM [SBL [MODEM]]]]
//   delta-package verify [--json] PKG DIR

#include <signal.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "file_io.h"
#include "report.h"
#include "subcommands.h"

namespace {

constexpr const char* kUsage =
    "usage: delta-package info [--json] PKG...\n"
    "       delta-package extract PKG DIR\n"
    "       delta-package create [-f] [-d DATA_OFFSET] [-t TRAILING] OUTPUT\n"
    "                            [KERNEL [PLATFORM [SBL [MODEM]]]]\n"
    "       delta-package verify [--json] PKG DIR\n"
    "\n"
    "Checks, extracts and builds the delta packages that fota-stage splits on the\n"
    "phone, and checks a staging directory pulled from a phone against its\n"
    "package. 'delta-package COMMAND --help' (or -h) describes each command;\n"
    "--version prints the version. The manual page delta-package(1) says more.\n";

struct subcommand {
  const char* name;
  int (*run)(int argc, char** argv);
  int write_failure;  // the exit status when the report could not be written
};

// A verdict that never reached its reader could not be told, as cmp's
// trouble; the other commands failed.
constexpr subcommand kSubcommands[] = {
    {"info", info_command, 1},
    {"extract", extract_command, 1},
    {"create", create_command, 1},
    {"verify", verify_command, 2},
};

// Runs the command that argv[1] names; sets `*write_failure` to its status
// for a report that could not be written.
int run_command(int argc, char** argv, int* write_failure) {
  if (argc < 2) return usage_error(nullptr, "no command given");
  const char* command = argv[1];
  for (const subcommand& c : kSubcommands) {
    if (std::strcmp(command, c.name) == 0) {
      *write_failure = c.write_failure;
      return c.run(argc - 1, argv + 1);
    }
  }
  if (std::strcmp(command, "--help") == 0 || std::strcmp(command, "-h") == 0) {
    return show_help(kUsage);
  }
  if (std::strcmp(command, "--version") == 0) {
    write_report(std::string(kToolName) + " " + FOTA_VERSION + "\n");
    return 0;
  }
  std::string shown = shown_text(command);
  if (command[0] == '-') return usage_error(nullptr, "unknown option '%s'", shown.c_str());
  return usage_error(nullptr, "unknown command '%s'", shown.c_str());
}

}  // namespace

int show_help(const char* usage) {
  write_report(usage);
  return 0;
}

int usage_error(const char* command, const char* format, ...) {
  std::string text = std::string(kToolName) + ": ";
  va_list args;
  va_start(args, format);
  char problem[512];
  std::vsnprintf(problem, sizeof(problem), format, args);
  va_end(args);
  text += problem;
  text += "\nTry '";
  text += kToolName;
  if (command != nullptr) text = text + " " + command;
  text += " --help'.\n";
  write_error_line(text);
  return 2;
}

int other_option(int opt, char** argv, const char* usage) {
  if (opt == 'h') return show_help(usage);
  const char* command = argv[0];
  if (opt == ':') return usage_error(command, "option '-%c' needs a value", optopt);
  // A long option given a value it does not take comes back with its short
  // name in optopt, as an unknown short option does: the argument tells.
  const char* arg = argv[optind - 1];
  const char* equals = std::strchr(arg, '=');
  if (optopt != 0 && std::strncmp(arg, "--", 2) == 0 && equals != nullptr) {
    std::string name(arg, static_cast<size_t>(equals - arg));
    return usage_error(command, "option '%s' takes no value", shown_text(name).c_str());
  }
  if (optopt != 0) {
    char option = static_cast<char>(optopt);
    return usage_error(command, "unknown option '-%s'", shown_text({&option, 1}).c_str());
  }
  return usage_error(command, "unknown option '%s'", shown_text(arg).c_str());
}

int main(int argc, char** argv) {
  // Before anything is opened: a closed standard stream must not lend its
  // number to a file that the tool then writes its lines into.
  if (open_standard_descriptors() < 0) return 1;
  // A reader that goes away must not stop a command half way (an extract
  // between its delta files and their take-back): a write to a broken pipe
  // fails with EPIPE, which fails the command with its one line.
  signal(SIGPIPE, SIG_IGN);
  int write_failure = 1;
  int status = run_command(argc, argv, &write_failure);
  return finish_report(status, write_failure);
}
