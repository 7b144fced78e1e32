// SIGINT, SIGTERM and SIGHUP held back while a file is made, so that one that comes midway stops the work at a
// point where the partial file can be removed and the snapshot let go, rather than killing the program there: an
// unnamed file would go with it, but one under a hidden name (where the file system makes no unnamed files) would
// stay on disk.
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
