// The subcommands of the host tool delta-package. Each takes its own argument
// vector (argv[0] is the subcommand's name) and returns the exit status: 0 on
// success, 1 for a bad package or a failed step, 2 for a usage error.
#pragma once

#include <getopt.h>

int info_command(int argc, char** argv);
int extract_command(int argc, char** argv);
int create_command(int argc, char** argv);

// Prints `usage` on standard output for --help; returns 0.
int show_help(const char* usage);
// Prints `usage` on standard error; returns 2.
int usage_error(const char* usage);

// getopt_long's table for a subcommand whose only long option is --help ('h').
inline constexpr option kHelpOnlyOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};
