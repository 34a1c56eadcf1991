// The exit statuses every dsktool subcommand uses (docs/dsktool.md has the
// table for users).  Some numbers mean two things, each in the subcommand
// named; check keeps the 0/2/3 of other image checkers.
#ifndef DSKTOOL_EXIT_STATUS_H
#define DSKTOOL_EXIT_STATUS_H

namespace dsktool {

// Success; verify: intact; compare: the same; check: clean.
inline constexpr int exit_ok = 0;
// Failure; verify: damaged; compare: they differ; an image is in use by
// another process.
inline constexpr int exit_failed = 1;
inline constexpr int exit_damaged = exit_failed;
inline constexpr int exit_differ = exit_failed;
inline constexpr int exit_in_use = exit_failed;
// A command line that cannot be parsed.
inline constexpr int exit_usage = 2;
// check: the file is damaged.
inline constexpr int exit_check_damaged = 2;
// verify: intact, but written since its digest was made.
inline constexpr int exit_modified = 3;
// check: clean, but with dead bytes.
inline constexpr int exit_dead_bytes = 3;
// An input cannot be opened: missing, not an image, a wrong parent, or a
// difference image whose parent was not given.
inline constexpr int exit_cannot_open = 4;
// check: left incomplete by an interrupted or failed pack.
inline constexpr int exit_incomplete = 5;

}  // namespace dsktool

#endif
