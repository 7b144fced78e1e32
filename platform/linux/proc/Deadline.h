// A point on the monotonic clock by which something must be done.
#pragma once

#include <kiv/MonotonicTime.h>

#include <cmath>
#include <cstdint>
#include <optional>

namespace Zor::Linux {

class Deadline {
public:
    static Deadline after(uint64_t milliseconds) { return Deadline(MonotonicTime::now() + double(milliseconds) / 1000); }

    // after(milliseconds), or by when that is sooner.
    static Deadline after(uint64_t milliseconds, const std::optional<Deadline>& by)
    {
        Deadline own = after(milliseconds);
        return by && by->m_at.seconds() < own.m_at.seconds() ? *by : own;
    }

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
