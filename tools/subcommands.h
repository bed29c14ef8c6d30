// The subcommands of the host tool delta-package. Each takes its own argument
// vector (argv[0] is the subcommand's name) and returns the exit status: 0 on
// success, 1 for a bad package or a failed step, 2 for a usage error.
#pragma once

#include <getopt.h>

int info_command(int argc, char** argv);
int extract_command(int argc, char** argv);
int create_command(int argc, char** argv);
int verify_command(int argc, char** argv);

// Prints `usage` on standard output for --help; returns 0.
int show_help(const char* usage);
// Prints "delta-package: " and the problem that `format` makes, as one line,
// then "Try 'delta-package COMMAND --help'." (without COMMAND for nullptr),
// on standard error; returns 2.
__attribute__((format(printf, 2, 3))) int usage_error(const char* command, const char* format, ...);
// The exit status for an option that getopt_long() returned and the command
// does not take itself, with an option string that begins with ':': the
// help `usage` for 'h', else a usage error of the command argv[0] naming
// the unknown option or the one that lacks its value.
int other_option(int opt, char** argv, const char* usage);

// getopt_long's table for a subcommand whose only long option is --help ('h').
inline constexpr option kHelpOnlyOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// The table for a subcommand that also takes --json ('j').
inline constexpr option kJsonOptions[] = {
    {"json", no_argument, nullptr, 'j'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};
