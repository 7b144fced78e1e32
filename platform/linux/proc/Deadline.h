// A point on the monotonic clock by which something must be done.
#pragma once

#include <kiv/MonotonicTime.h>

#include <cmath>
#include <cstdint>

namespace Zor::Linux {

class Deadline {
public:
    static Deadline after(uint64_t milliseconds) { return Deadline(MonotonicTime::now() + double(milliseconds) / 1000); }

    // The earlier of two.
    static Deadline sooner(const Deadline& a, const Deadline& b) { return a.m_at.seconds() <= b.m_at.seconds() ? a : b; }

    bool passed() const { return MonotonicTime::now().seconds() >= m_at.seconds(); }
    // Milliseconds left, rounded up, for poll(); 0 once passed.
    int remainingMilliseconds() const
    {
        double left = m_at - MonotonicTime::now();
        return left <= 0 ? 0 : int(std::ceil(left * 1000));
    }

private:
    explicit Deadline(MonotonicTime at)
        : m_at(at)
    {
    }
    MonotonicTime m_at;
};

} // namespace Zor::Linux
