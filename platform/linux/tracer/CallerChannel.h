// The tracer's end of the socket to the process that asked for the corpse. The caller never writes to it:
// the end of the stream means the caller is done with the corpse, or has died.
#pragma once

#include "CorpseReport.h"
#include "PtraceSession.h"

namespace Zor::Linux {

class CallerChannel {
public:
    explicit CallerChannel(int socket)
        : m_socket(socket)
    {
    }

    // The report, framed by its length, with the corpse's memory file passed along when there is one.
    bool send(const CorpseReport&, int memory);
    // Until the caller hangs up; the stops of tasks the session let go are dealt with meanwhile.
    void waitForHangUp(PtraceSession&);

private:
    int m_socket;
};

} // namespace Zor::Linux
