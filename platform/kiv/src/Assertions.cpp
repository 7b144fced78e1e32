/*
 * Reports a failed assertion on stderr, flushes the message, then stops the process with a trap.
 */
#include <kiv/Assertions.h>

#include <cstdio>

namespace Kiv {

void crashWithAssertion(const char* file, int line, const char* function, const char* assertion)
{
    std::fprintf(stderr, "ASSERTION FAILED: %s\n%s(%d) : %s\n", assertion, file, line, function);
    std::fflush(stderr);
    __builtin_trap();
}

} // namespace Kiv
