// A point on the monotonic clock by which something must be done.
#pragma once

#include <cstdint>
#include <ctime>

namespace Zor::Linux {

inline uint64_t monotonicNanoseconds()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
}

class Deadline {
public:
    static Deadline after(uint64_t milliseconds) { return Deadline(monotonicNanoseconds() + milliseconds * 1000000u); }

    bool passed() const { return monotonicNanoseconds() >= m_at; }
    // Milliseconds left, rounded up, for poll(); 0 once passed.
    int remainingMilliseconds() const
    {
        uint64_t now = monotonicNanoseconds();
        return now >= m_at ? 0 : int((m_at - now + 999999u) / 1000000u);
    }

private:
    explicit Deadline(uint64_t at)
        : m_at(at)
    {
    }
    uint64_t m_at;
};

} // namespace Zor::Linux
