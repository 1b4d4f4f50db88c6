// Index checks for the places where a width, a stride or a word index is
// worked out from a count: on in the sanitizer build and in debug builds
// (QUENNET_DEBUG_CHECKS), compiled out of the shipped one. A failed check
// names itself and aborts, which the sanitizer run reports as a failure.
#pragma once

#if defined(QUENNET_DEBUG_CHECKS)
#include <cstdio>
#include <cstdlib>

namespace quennet::detail {

[[noreturn]] inline void expectation_failed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: quennet internal check failed: %s\n", file, line, what);
    std::abort();
}

}  // namespace quennet::detail

#define QUENNET_EXPECT(condition) \
    ((condition) ? static_cast<void>(0) : ::quennet::detail::expectation_failed(#condition, __FILE__, __LINE__))
#else
#define QUENNET_EXPECT(condition) static_cast<void>(0)
#endif
