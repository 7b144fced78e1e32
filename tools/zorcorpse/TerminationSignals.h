// SIGINT, SIGTERM and SIGHUP held back while a file is made, so that one that comes midway stops the work at a
// point where the partial file can be removed, rather than killing the program with it on disk.
#pragma once

#include <csignal>

namespace Zor::Inspector {

class TerminationSignals {
public:
    TerminationSignals();  // blocks the three
    ~TerminationSignals(); // lets them through again: one that came meanwhile then does what it would have done
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // Whether one of them has come and waits.
    bool arrived() const;

private:
    sigset_t m_held;
    sigset_t m_before;
};

} // namespace Zor::Inspector
