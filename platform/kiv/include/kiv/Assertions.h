#pragma once

namespace Kiv {

[[noreturn]] void crashWithAssertion(const char* file, int line, const char* function, const char* assertion);

} // namespace Kiv

// Checked in every build: the conditions guard against programming errors that would otherwise corrupt memory.
#define RELEASE_ASSERT(assertion)                                                              \
    do {                                                                                       \
        if (__builtin_expect(!(assertion), 0))                                                 \
            ::Kiv::crashWithAssertion(__FILE__, __LINE__, __PRETTY_FUNCTION__, #assertion);    \
    } while (0)

#define RELEASE_ASSERT_NOT_REACHED() ::Kiv::crashWithAssertion(__FILE__, __LINE__, __PRETTY_FUNCTION__, "not reached")

#define CRASH() ::Kiv::crashWithAssertion(__FILE__, __LINE__, __PRETTY_FUNCTION__, "crash")
