#include "LibZorToolsTestUtilities.h"

#include <cstring>

namespace ZorToolsTest {

bool verbose = false;
const char* suiteFilter = nullptr;
uint32_t assertionsRun = 0;
uint32_t assertionsFailed = 0;
uint32_t suitesSkipped = 0;

static double s_totalSuiteTime = 0.0;

double totalSuiteTime()
{
    return s_totalSuiteTime;
}

SuiteTracer::SuiteTracer(const char* name)
    : m_name(name)
    , m_shouldRun(!suiteFilter || !*suiteFilter || std::strstr(name, suiteFilter))
{
    if (!m_shouldRun)
        return;
    dataLogLn("--- ", m_name);
    m_startTime = MonotonicTime::now();
}

SuiteTracer::~SuiteTracer()
{
    if (!m_shouldRun)
        return;
    double elapsed = MonotonicTime::now() - m_startTime;
    s_totalSuiteTime += elapsed;
    if (verbose) {
        auto microseconds = static_cast<uint64_t>(elapsed * 1000.0 * 1000.0);
        uint64_t fraction = microseconds % 1000;
        dataLogLn("    ran for ", microseconds / 1000, ".", fraction < 100 ? "0" : "", fraction < 10 ? "0" : "", fraction, " ms");
    }
}

void skipSuite(const char* name, const char* reason)
{
    ++suitesSkipped;
    dataLogLn("SKIP: ", name, ": ", reason);
}

bool recordCheck(bool passed, const char* message, const char* expression, const char* file, int line)
{
    countAssertion(passed);
    if (!passed)
        dataLogLn("FAIL: ", message, " (", expression, ") at ", file, ":", line);
    return passed;
}

} // namespace ZorToolsTest
