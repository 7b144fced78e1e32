/*
 * Prints printf-style diagnostics to stderr, each prefixed with the client name.
 */
#include "corpse/Error.h"

#include <cstdarg>
#include <cstdio>

namespace Zor::Corpse {

const char* Client::s_clientName = "Zor::Corpse";

void Error::report(const char* format, ...)
{
    std::fprintf(stderr, "%s: ", Client::s_clientName);
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    // Ends the line here, so callers' formats need no newline.
    std::fputc('\n', stderr);
}

} // namespace Zor::Corpse
