// How both programs speak on standard error. A message whose label peers and scripts match on
// ("getaddrinfo", "bind", "read", ...) keeps that label first (cv_fatal in net.h); every other
// message is the project's own and begins with the program's name as it was invoked, without its
// directory: "corvel: ...", "corvel-server: ...".
#pragma once

#include <getopt.h>

#include <string>

// Takes the program's name from argv[0] ("./bin/corvel" -> "corvel"); `fallback` when argv[0] is
// missing or empty.
void cv_set_program_name(const char* argv0, const char* fallback);
// The name cv_set_program_name found.
const char* cv_program_name();

// "NAME: " + the printf-formatted text + a newline, on standard error.
void cv_complain(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same, then exit with status 1.
[[noreturn]] void cv_fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Ends the program after --help or --version: status 0 when all that was printed reached standard
// output, else "write: standard output: REASON" ("No space left on device") and status 1.
[[noreturn]] void cv_exit_after_printing();

// What was wrong with the option getopt_long (with opterr = 0 and an option string that starts
// with ':') just refused, returning `result` ('?' or ':') and setting `optopt`: "unknown option
// '-x'", "option '--wait' requires an argument", "option '--sync' doesn't allow an argument",
// "option '--ver' is ambiguous (--verbose, --version)". `before` is optind as it was before the
// call, `longs` the table that getopt_long was given.
std::string cv_option_problem(char* const* argv, int before, int result, int optopt, const option* longs);
