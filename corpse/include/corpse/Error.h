#pragma once

namespace Zor::Corpse {

struct Client {
    // The prefix of every error line; a program may point it at its own name before using the library.
    static const char* s_clientName;
};

struct Error {
    // One line on standard error: the client name, ": ", then the formatted message.
    static void report(const char* format, ...) __attribute__((format(printf, 1, 2)));
};

} // namespace Zor::Corpse
