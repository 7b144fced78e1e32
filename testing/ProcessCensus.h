// What a process holds, counted from /proc, so that a test can see that nothing was left behind.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Zor::Linux::Testing {

struct ProcessCensus {
    size_t threads { 0 };
    size_t descriptors { 0 };
    std::vector<std::string> mappings; // the lines of /proc/PID/maps
    std::vector<pid_t> children; // zombies included

    static ProcessCensus of(pid_t pid);
    // The same numbers of threads, descriptors and mappings, and the same children.
    bool operator==(const ProcessCensus&) const;
};

void PrintTo(const ProcessCensus&, std::ostream*);
// The mappings only one of the two holds, a line each as /proc/PID/maps gave it, marked "-" for before and "+" for
// now, to say what a census that differs in its mappings gained or lost.
std::string mappingChanges(const ProcessCensus& before, const ProcessCensus& now);

// Processes whose command line holds this argument, apart from the one excluded.
std::vector<pid_t> processesWithArgument(const std::string& argument, pid_t excluded = 0);
// Those of them that some process traces: corpses, which carry the memory (and so the arguments) of their target.
std::vector<pid_t> tracedProcessesWithArgument(const std::string& argument);
// The thread ids of pid.
std::vector<pid_t> threadIds(pid_t pid);
// Threads of pid that some process traces.
std::vector<pid_t> tracedThreads(pid_t pid);
// Children of pid that have ended and wait to be reaped.
std::vector<pid_t> zombieChildren(pid_t pid);
// Field number of /proc/PID/stat (counted from 1, as proc(5) does); empty when there is none.
std::string statField(pid_t pid, int number);
// The run state letter of every thread of pid.
std::string threadStates(pid_t pid);
// The run state letter of pid's main thread; '?' when there is none.
char mainThreadState(pid_t pid);
// Waits, a second at most, until pid's main thread is in the state; whether it is.
bool awaitMainThreadState(pid_t pid, char state);
// Waits, a second at most, until every thread of pid is in the state; whether they all are.
bool awaitEveryThreadState(pid_t pid, char state);

} // namespace Zor::Linux::Testing
