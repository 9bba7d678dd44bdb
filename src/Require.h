#pragma once

// Checks of the library's own preconditions (a null implementation, handler or binder given to a
// constructor). Private to the library's sources.

// The C library's assertion failure. <assert.h> declares it only without NDEBUG; these checks
// stay active in every build, so it is declared here as the C library defines it.
extern "C" void __assert_fail(const char* assertion, const char* file, unsigned int line,
                              const char* function) noexcept __attribute__((__noreturn__));

// A broken precondition of the caller: ends the process naming the expression, the source file
// and `function` (the text to report), in every build (unlike assert, which NDEBUG removes).
#define VOLUME_REQUIRE(expression, function)                                         \
    do {                                                                             \
        if (!(expression)) __assert_fail(#expression, __FILE__, __LINE__, function); \
    } while (0)
