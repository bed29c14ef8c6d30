// delta-package info: the layout of a package and whether it holds every
// segment whole, as a table or as JSON Lines for scripts, for any number of
// packages.

#include <getopt.h>

#include <cstdio>
#include <string>

#include "file_io.h"
#include "package_info.h"
#include "subcommands.h"

namespace {

constexpr const char* kInfoUsage =
    "usage: delta-package info [--json] PKG...\n"
    "\n"
    "Prints the header fields of each delta package PKG, its length and the bytes\n"
    "behind its last segment, and whether it is complete; then, for each segment, its\n"
    "byte offset in the package, its size and whether the package holds it whole.\n"
    "Listings of several packages are separated by a blank line. --json prints one\n"
    "JSON object per package on one line (JSON Lines), also for a file that is not a\n"
    "delta package: \"package\", \"complete\", \"problem\" (null or the error text) and the\n"
    "fields, null where unknown. Exit status 0 when every package is complete, 1 when\n"
    "any is not a delta package or has a segment that runs past its end (one line on\n"
    "standard error names its first problem), 2 for a usage error.\n";

// Lists one package and reports its problem. Returns whether it is complete.
bool list_package(const char* path, bool json, bool* listed) {
  unique_fd fd;
  package_info info;
  char problem[kProblemSize];
  bool complete = read_package_info(path, &fd, &info, problem) == 0;
  if (json) {
    write_report(package_json_line(info, path, complete ? nullptr : problem));
  } else if (info.known == package_known::layout) {
    // A blank line separates the listings.
    std::string text = *listed ? "\n" : "";
    text += package_text(info, path);
    write_report(text);
    *listed = true;
  }
  if (!complete) print_problem(path, problem);
  return complete;
}

}  // namespace

int info_command(int argc, char** argv) {
  bool json = false;
  opterr = 0;
  for (int opt; (opt = getopt_long(argc, argv, ":h", kJsonOptions, nullptr)) != -1;) {
    if (opt != 'j') return other_option(opt, argv, kInfoUsage);
    json = true;
  }
  if (argc - optind < 1) return usage_error("info", "info takes at least one PKG");

  bool all_complete = true;
  bool listed = false;
  for (int i = optind; i < argc; ++i) all_complete &= list_package(argv[i], json, &listed);
  return all_complete ? 0 : 1;
}
