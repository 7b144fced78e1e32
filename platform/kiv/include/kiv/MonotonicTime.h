#pragma once

namespace Kiv {

// Seconds on a clock that never jumps; only differences mean anything.
class MonotonicTime {
public:
    MonotonicTime() = default;
    static MonotonicTime now();
    static MonotonicTime fromSeconds(double seconds) { return MonotonicTime(seconds); }

    double seconds() const { return m_seconds; }
    double operator-(MonotonicTime other) const { return m_seconds - other.m_seconds; }

private:
    explicit MonotonicTime(double seconds)
        : m_seconds(seconds)
    {
    }
    double m_seconds { 0 };
};

} // namespace Kiv

using Kiv::MonotonicTime;
