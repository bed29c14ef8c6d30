// delta-package: checks, extracts and builds delta packages on the build
// machine, before a package reaches a phone, and checks a phone's staging
// directory against its package.
//
//   delta-package info [--json] PKG...
//   delta-package extract PKG DIR
//   delta-package create [-f] [-d DATA_OFFSET] [-t TRAILING] OUTPUT
//                        [KERNEL [PLATFORM [SBL [MODEM]]]]
//   delta-package verify [--json] PKG DIR

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "package_info.h"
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
    "package. 'delta-package COMMAND --help' describes each command; --version\n"
    "prints the version.\n";

struct subcommand {
  const char* name;
  int (*run)(int argc, char** argv);
};

constexpr subcommand kSubcommands[] = {
    {"info", info_command},
    {"extract", extract_command},
    {"create", create_command},
    {"verify", verify_command},
};

}  // namespace

int show_help(const char* usage) {
  std::fputs(usage, stdout);
  return 0;
}

int usage_error(const char* usage, const char* format, ...) {
  std::fprintf(stderr, "%s: ", kToolName);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::fputs(usage, stderr);
  return 2;
}

int other_option(int opt, char** argv, const char* usage) {
  if (opt == 'h') return show_help(usage);
  if (opt == ':') return usage_error(usage, "option '-%c' needs a value", optopt);
  // An unknown short option is in optopt; an unknown long one is the
  // argument just passed.
  if (optopt != 0) return usage_error(usage, "unknown option '-%c'", optopt);
  return usage_error(usage, "unknown option '%s'", argv[optind - 1]);
}

int main(int argc, char** argv) {
  if (argc < 2) return usage_error(kUsage, "no command given");
  const char* command = argv[1];
  for (const subcommand& c : kSubcommands) {
    if (std::strcmp(command, c.name) == 0) return c.run(argc - 1, argv + 1);
  }
  if (std::strcmp(command, "--help") == 0 || std::strcmp(command, "-h") == 0) {
    return show_help(kUsage);
  }
  if (std::strcmp(command, "--version") == 0) {
    std::printf("%s %s\n", kToolName, FOTA_VERSION);
    return 0;
  }
  if (command[0] == '-') return usage_error(kUsage, "unknown option '%s'", command);
  return usage_error(kUsage, "unknown command '%s'", command);
}
