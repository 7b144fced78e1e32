/*
 * Callers report work just finished to advance(), which judges from the pace so far whether a bar
 * is worth showing and how often to redraw it, and leaves the drawing to draw(). Once m_shown is
 * set it stays set. The destructor reads it to know whether there is a line to erase, so the
 * object must live exactly as long as the work.
 */
#include "ProgressBar.h"

#include "HumanReadable.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace Zor::Inspector {

namespace {

constexpr double judgedAfter = 0.2;   // seconds of work before its pace says anything
constexpr double longWork = 1.0;      // work expected to take longer gets a bar
constexpr double redrawInterval = 0.1;
constexpr int barWidth = 40;

} // namespace

// A total of zero counts as having no terminal, so advance() returns early and draw() never
// divides by it.
ProgressBar::ProgressBar(const char* label, uint64_t total, const char* unit)
    : m_label(label)
    , m_total(total)
    , m_unit(unit)
    , m_terminal(total && ::isatty(STDERR_FILENO))
    , m_start(MonotonicTime::now())
    , m_lastDrawn(m_start)
{
}

ProgressBar::~ProgressBar()
{
    if (m_shown)
        std::fputs("\r\033[K", stderr);
}

void ProgressBar::advance(uint64_t bytes)
{
    // Held at the total, so that the count of dots in draw() cannot go negative.
    m_done = std::min(m_total, m_done + bytes);
    if (!m_terminal || m_done == m_total)
        return;
    const MonotonicTime now = MonotonicTime::now();
    const double elapsed = now - m_start;
    if (!m_shown) {
        // With 10 of 100 done after 0.25 s the whole is put at 2.5 s and a bar appears; with 50 of
        // 100 it is put at 0.5 s and none does.
        if (elapsed < judgedAfter || elapsed * static_cast<double>(m_total) / static_cast<double>(m_done) <= longWork)
            return;
        m_shown = true;
    } else if (now - m_lastDrawn < redrawInterval)
        return;
    m_lastDrawn = now;
    draw();
}

void ProgressBar::draw()
{
    const double fraction = static_cast<double>(m_done) / static_cast<double>(m_total);
    const int filled = static_cast<int>(fraction * barWidth);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(barWidth - filled), '.');
    std::string done = m_unit ? std::to_string(m_done) : HumanReadable::byteCount(m_done);
    std::string total = m_unit ? std::to_string(m_total) + " " + m_unit : HumanReadable::byteCount(m_total);
    std::fprintf(stderr, "\r%s [%s] %3d%% %s of %s", m_label, bar.c_str(), static_cast<int>(fraction * 100),
        done.c_str(), total.c_str());
    std::fflush(stderr);
}

} // namespace Zor::Inspector
