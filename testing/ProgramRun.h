#pragma once

#include <string>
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

} // namespace Zor::Testing
