// A child that a test forks to inspect: it prepares itself, says whether that worked, and is then held until the
// object goes, which lets it end and reaps it. prepare runs in the child after the fork (only what is safe there);
// hold runs there next, with a descriptor that reads end-of-file once the child may end.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>

namespace Zor::Testing {

class HeldChild {
public:
    explicit HeldChild(const std::function<bool()>& prepare, const std::function<void(int release)>& hold = waitFor);
    ~HeldChild();
    HeldChild(const HeldChild&) = delete;
    HeldChild& operator=(const HeldChild&) = delete;

    // Started, and prepared as asked.
    bool isReady() const { return m_ready; }
    pid_t pid() const { return m_pid; }

    // Waits until release reads end-of-file.
    static void waitFor(int release);

private:
    pid_t m_pid { -1 };
    int m_release { -1 };
    bool m_ready { false };
};

} // namespace Zor::Testing
