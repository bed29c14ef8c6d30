// delta-package: checks, extracts and builds delta packages on the build
// machine, before a package reaches a phone.
//
//   delta-package info [--json] PKG...
//   delta-package extract PKG DIR
//   delta-package create [-f] [-d DATA_OFFSET] [-t TRAILING] OUTPUT [KERNEL [PLATFORM [SBL
//   [MODEM]]]]

#include <cstdio>
#include <cstring>

#include "subcommands.h"

namespace {

constexpr const char* kUsage =
    "usage: delta-package info [--json] PKG...\n"
    "       delta-package extract PKG DIR\n"
    "       delta-package create [-f] [-d DATA_OFFSET] [-t TRAILING] OUTPUT\n"
    "                            [KERNEL [PLATFORM [SBL [MODEM]]]]\n"
    "\n"
    "Checks, extracts and builds the delta packages that fota-stage splits on the\n"
    "phone. 'delta-package COMMAND --help' describes each command.\n";

struct subcommand {
  const char* name;
  int (*run)(int argc, char** argv);
};

constexpr subcommand kSubcommands[] = {
    {"info", info_command},
    {"extract", extract_command},
    {"create", create_command},
};

}  // namespace

int show_help(const char* usage) {
  std::fputs(usage, stdout);
  return 0;
}

int usage_error(const char* usage) {
  std::fputs(usage, stderr);
  return 2;
}

int main(int argc, char** argv) {
  if (argc < 2) return usage_error(kUsage);
  for (const subcommand& c : kSubcommands) {
    if (std::strcmp(argv[1], c.name) == 0) return c.run(argc - 1, argv + 1);
  }
  if (std::strcmp(argv[1], "--help") == 0) return show_help(kUsage);
  return usage_error(kUsage);
}
