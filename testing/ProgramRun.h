#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace Zor::Testing {

// Runs a program to its end and keeps what it wrote and how it ended.
struct ProgramRun {
    bool started = false;
    bool exited = false; // ended through exit, not a signal
    int status = -1;     // the exit status when it exited
    std::string out;
    std::string err;

    static ProgramRun of(const std::string& program, const std::vector<std::string>& arguments);
};

// Starts a program with its output thrown away and leaves it running, for a test that signals or kills it; the
// caller waits for it. -1 if it could not be started.
pid_t startQuietly(const std::string& program, const std::vector<std::string>& arguments);

} // namespace Zor::Testing
