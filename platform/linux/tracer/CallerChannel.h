// The tracer's end of the socket to the process that asked for the corpse (TracerWire.h has the bytes). The caller
// writes the hang-up byte when it is done with the corpse; the end of the stream, or the end of the caller's
// process, means the same. (A child the caller forked keeps a copy of the socket open, so the end of the stream
// alone could come late.) Meanwhile it may give back ranges of the corpse it has read.
#pragma once

#include "CorpseReport.h"
#include "PtraceSession.h"
#include "TracerWire.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace Zor::Linux {

class CallerChannel {
public:
    CallerChannel(int socket, int callerPidfd)
        : m_socket(socket)
        , m_callerPidfd(callerPidfd)
    {
    }

    // The corpse's pid, ahead of the report: should we die before the report, the caller has it reaped.
    bool announce(pid_t corpse);
    // The report, framed by its length, with the corpse's memory file passed along when there is one.
    bool send(const CorpseReport&, int memory);
    // Until the caller is done or gone; the stops of tasks the session let go are dealt with meanwhile, and each
    // range the caller gives back goes to giveBack in the order given. A hang-up drops what is still queued: the
    // release gives back everything anyway.
    void waitForHangUp(PtraceSession&, const std::function<void(uint64_t start, uint64_t length)>& giveBack);

private:
    // False once the caller has hung up.
    bool takeMessages(const std::function<void(uint64_t, uint64_t)>& giveBack);

    std::vector<uint8_t> m_received;
    int m_socket;
    int m_callerPidfd;
};

} // namespace Zor::Linux
