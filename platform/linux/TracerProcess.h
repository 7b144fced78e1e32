// The helper program that makes and keeps one corpse for us (a process cannot trace its own threads), started
// cheaply with posix_spawn in a session of its own, so that whatever kills the caller's process group never
// catches it halfway. Closing our end of its socket tells it to kill the corpse and end.
#pragma once

#include "CorpseReport.h"
#include "Deadline.h"
#include "UniqueFd.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Zor::Linux {

class TracerProcess {
public:
    // The helper, started for pid. Nothing, with error set, when it cannot be found or started.
    static std::unique_ptr<TracerProcess> start(int pidfd, pid_t pid, CorpseError&);
    // A helper that only has the target reap a corpse another helper left as a zombie when it was killed.
    // A helper that captures the threads of pid alone, reports and ends.
    static std::unique_ptr<TracerProcess> startCapturing(int pidfd, pid_t pid, CorpseError&);
    static std::unique_ptr<TracerProcess> startReaping(int pidfd, pid_t pid, pid_t corpse, CorpseError&);
    ~TracerProcess(); // hangs up and waits, within a bound, for the helper to end

    // Hangs up and waits, within a bound, for the helper to end; whether it ended by itself, as it does when it
    // has released its corpse, rather than killed.
    bool hangUp();
    TracerProcess(const TracerProcess&) = delete;
    TracerProcess& operator=(const TracerProcess&) = delete;

    // The helper's report, and the corpse's memory file when it made one.
    bool receive(CorpseReport&, UniqueFd& memory, CorpseError&);

    // Asks the helper to have the corpse unmap a range, without waiting for it: the helper works through such
    // requests in order while we go on. False, with nothing sent, when its queue (the socket's buffer) is full.
    bool giveBack(uint64_t start, uint64_t length);

    // zor-corpse-tracer in the libexec folder beside the library folder of the object that holds this code (the
    // build tree is laid out the same way, with programs in a folder beside the libraries).
    // Nothing, with error saying where it looked, when neither gives an absolute path.
    static std::optional<std::string> programPath(std::string& error);

private:
    TracerProcess(pid_t pid, UniqueFd socket);
    static std::unique_ptr<TracerProcess> spawn(int pidfd, const std::vector<std::string>& arguments, CorpseError&);
    bool receiveBytes(void* buffer, size_t length, UniqueFd* memory, CorpseError&);

    pid_t m_pid;
    UniqueFd m_socket;
    UniqueFd m_pidfd;
    Deadline m_deadline;
    bool m_ended { false };
};

} // namespace Zor::Linux
