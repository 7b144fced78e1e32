#pragma once

#include <ctime>

namespace Kiv {

// Seconds on a clock that never jumps; only differences mean anything. The one clock of the whole tree: defined
// here in full, so that programs that do not link the framework (the corpse tracer) read it too.
class MonotonicTime {
public:
    MonotonicTime() = default;
    static MonotonicTime now()
    {
        timespec time {};
        clock_gettime(CLOCK_MONOTONIC, &time);
        return MonotonicTime(static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9);
    }
    static MonotonicTime fromSeconds(double seconds) { return MonotonicTime(seconds); }

    double seconds() const { return m_seconds; }
    double operator-(MonotonicTime other) const { return m_seconds - other.m_seconds; }
    MonotonicTime operator+(double seconds) const { return MonotonicTime(m_seconds + seconds); }

private:
    explicit MonotonicTime(double seconds)
        : m_seconds(seconds)
    {
    }
    double m_seconds { 0 };
};

} // namespace Kiv

using Kiv::MonotonicTime;
