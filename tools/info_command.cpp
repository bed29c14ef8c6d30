// delta-package info: the layout of a package and whether it holds every
// segment whole, as a table or as JSON for scripts.

#include <getopt.h>

#include <cstdio>

#include "file_io.h"
#include "package_info.h"
#include "subcommands.h"

namespace {

constexpr const char* kInfoUsage =
    "usage: delta-package info [--json] PKG\n"
    "\n"
    "Prints the header fields of the delta package PKG and, for each segment, its\n"
    "byte offset in the package, its size and whether the package holds it whole;\n"
    "then the package's length and the bytes behind the last segment. --json\n"
    "prints the same as one JSON object. Exit status 0 for a complete package, 1\n"
    "when PKG is not a delta package or a segment runs past its end (one line on\n"
    "standard error names the first problem), 2 for a usage error.\n";

constexpr option kInfoOptions[] = {
    {"json", no_argument, nullptr, 'j'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

int info_command(int argc, char** argv) {
  bool json = false;
  opterr = 0;
  for (int opt; (opt = getopt_long(argc, argv, "", kInfoOptions, nullptr)) != -1;) {
    if (opt == 'h') return show_help(kInfoUsage);
    if (opt != 'j') return usage_error(kInfoUsage);
    json = true;
  }
  if (argc - optind != 1) return usage_error(kInfoUsage);
  const char* path = argv[optind];

  unique_fd fd;
  package_info info;
  if (open_package_info(path, &fd, &info) < 0) return 1;
  if (json) {
    print_package_json(info);
  } else {
    print_package_text(info, path);
  }
  if (info.short_segment >= 0) {
    print_short_package(info, path);
    return 1;
  }
  return 0;
}
