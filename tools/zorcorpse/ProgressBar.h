// A bar on standard error for a long read, core or unwinding: drawn only when standard error is a terminal and the work,
// judged by its pace so far, will take more than a second; erased when the work ends.
#pragma once

#include <kiv/MonotonicTime.h>

#include <cstdint>

namespace Zor::Inspector {

class ProgressBar {
public:
    // label names the work ("core", "read"); total is in bytes, or in units of the given name ("threads").
    ProgressBar(const char* label, uint64_t total, const char* unit = nullptr);
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void advance(uint64_t bytes);

private:
    void draw();

    const char* m_label;
    uint64_t m_total;
    const char* m_unit;
    uint64_t m_done { 0 };
    bool m_terminal;
    bool m_shown { false };
    MonotonicTime m_start;
    MonotonicTime m_lastDrawn;
};

} // namespace Zor::Inspector
