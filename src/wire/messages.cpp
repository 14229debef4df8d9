#include "messages.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::string PROGRAM_NAME = "corvel";

}  // namespace

void cv_set_program_name(const char* argv0, const char* fallback) {
    if (argv0 == nullptr || *argv0 == '\0') {
        PROGRAM_NAME = fallback;
        return;
    }
    const char* slash = std::strrchr(argv0, '/');
    PROGRAM_NAME = slash != nullptr && slash[1] != '\0' ? slash + 1 : argv0;
}

const char* cv_program_name() { return PROGRAM_NAME.c_str(); }

namespace {

void complain(const char* format, va_list args) {
    std::fprintf(stderr, "%s: ", PROGRAM_NAME.c_str());
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
}

}  // namespace

void cv_complain(const char* format, ...) {
    va_list args;
    va_start(args, format);
    complain(format, args);
    va_end(args);
}

void cv_fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    complain(format, args);
    va_end(args);
    std::exit(1);
}

void cv_exit_after_printing() {
    // The buffer goes out here, so its failure is seen here and not lost in exit().
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) std::exit(0);
    const int error = errno;
    std::fprintf(stderr, "write: standard output: %s\n", std::strerror(error != 0 ? error : EIO));
    std::exit(1);
}

std::string cv_option_problem(char* const* argv, int before, int result, int optopt, const option* longs) {
    // A long option is always a whole element, which getopt_long has stepped past: optind - 1,
    // wherever operands before it were permuted to. A refused short option may sit inside a
    // cluster ("-vx") that optind has not left; its name is in optopt.
    const char* element = optind - 1 >= before ? argv[optind - 1] : "-";
    const bool is_long = std::strncmp(element, "--", 2) == 0;
    if (!is_long) {
        const std::string name = std::string("-") + static_cast<char>(optopt);
        if (result == ':') return "option '" + name + "' requires an argument";
        return "unknown option '" + name + "'";
    }
    const std::string name(element, std::strcspn(element, "="));
    if (result == ':') return "option '" + name + "' requires an argument";
    // getopt_long names the option it matched in optopt when only its argument was wrong.
    if (optopt != 0) return "option '" + name + "' doesn't allow an argument";
    std::string matches;
    int count = 0;
    for (const option* o = longs; o->name != nullptr; ++o) {
        if (std::strncmp(o->name, name.c_str() + 2, name.size() - 2) != 0) continue;
        matches += (count++ > 0 ? ", --" : "--") + std::string(o->name);
    }
    if (count > 1) return "option '" + name + "' is ambiguous (" + matches + ")";
    return "unknown option '" + name + "'";
}
