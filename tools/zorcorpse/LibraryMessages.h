// The library's own lines on standard error, kept rather than shown while one of these lives. The library speaks
// the kernel interface it was written for ("(os/kern) failure (0x5) -- may need to ... add the appropriate debugger
// entitlement"); zorcorpse says what failed in Linux's terms itself, and shows the library's lines only with
// --verbose.
#pragma once

#include <string>

namespace Zor::Inspector {

class LibraryMessages {
public:
    LibraryMessages();
    ~LibraryMessages() { stop(); }
    LibraryMessages(const LibraryMessages&) = delete;
    LibraryMessages& operator=(const LibraryMessages&) = delete;

    // Gives standard error back and returns what was written to it meanwhile.
    std::string stop();

private:
    int m_kept { -1 };          // a file in memory that stands in for standard error
    int m_standardError { -1 }; // the real one, meanwhile
};

} // namespace Zor::Inspector
