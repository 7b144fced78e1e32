#pragma once

#include "corpse/Address.h"
#include "corpse/CorpseProcess.h"
#include "corpse/CorpseSnapshot.h"

#include <kiv/DataLog.h>
#include <kiv/MonotonicTime.h>
#include <kiv/RefPtr.h>
#include <kiv/Vector.h>
#include <mach/port.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <pthread.h>
#include <string>
#include <sys/types.h>
#include <type_traits>
#include <utility>

namespace ZorToolsTest {

extern bool verbose;
extern const char* suiteFilter;
extern uint32_t assertionsRun;
extern uint32_t assertionsFailed;
extern uint32_t suitesSkipped;

double totalSuiteTime();

// Announces and times one suite, or tells it to stay silent when the filter leaves it out.
class SuiteTracer {
public:
    explicit SuiteTracer(const char* name);
    ~SuiteTracer();
    SuiteTracer(const SuiteTracer&) = delete;
    SuiteTracer& operator=(const SuiteTracer&) = delete;

    bool shouldRun() const { return m_shouldRun; }

private:
    const char* m_name;
    MonotonicTime m_startTime;
    bool m_shouldRun;
};

void skipSuite(const char* name, const char* reason);

bool recordCheck(bool passed, const char* message, const char* expression, const char* file, int line);

// The word a value stands for in the hexadecimal failure form.
template<typename T> uint64_t hexWord(const T& value)
{
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<uintptr_t>(value);
    else if constexpr (std::is_same_v<T, Zor::Corpse::Address>)
        return value.value();
    else
        return static_cast<uint64_t>(value);
}

inline void countAssertion(bool passed)
{
    ++assertionsRun;
    if (!passed)
        ++assertionsFailed;
}

template<typename Actual, typename Expected>
bool recordCheckEqual(const char* message, const Actual& actual, const Expected& expected, const char* file, int line)
{
    bool passed;
    if constexpr (std::is_integral_v<Actual> && std::is_integral_v<Expected>)
        passed = std::cmp_equal(actual, expected);
    else
        passed = actual == expected;
    countAssertion(passed);
    if (passed)
        return true;
    if constexpr (std::is_pointer_v<Actual> || std::is_pointer_v<Expected>)
        dataLogLn("FAIL: ", message, ": got 0x", hex(hexWord(actual)), ", expected 0x", hex(hexWord(expected)), " at ", file, ":", line);
    else
        dataLogLn("FAIL: ", message, ": got ", actual, ", expected ", expected, " at ", file, ":", line);
    return false;
}

template<typename Actual, typename Expected>
bool recordCheckEqualHex(const char* message, const Actual& actual, const Expected& expected, const char* file, int line)
{
    uint64_t actualWord = hexWord(actual);
    uint64_t expectedWord = hexWord(expected);
    bool passed = actualWord == expectedWord;
    countAssertion(passed);
    if (!passed)
        dataLogLn("FAIL: ", message, ": got 0x", hex(actualWord), ", expected 0x", hex(expectedWord), " at ", file, ":", line);
    return passed;
}

// This program's own process, attached, and a snapshot of it. A failed attach or snapshot counts as one failed
// assertion and leaves the fixture invalid.
class SelfSnapshot {
public:
    SelfSnapshot();
    ~SelfSnapshot();
    SelfSnapshot(const SelfSnapshot&) = delete;
    SelfSnapshot& operator=(const SelfSnapshot&) = delete;

    bool isValid() const;
    Zor::Corpse::Snapshot* snapshot() const { return m_snapshot.get(); }

private:
    RefPtr<Zor::Corpse::Process> m_process;
    std::unique_ptr<Zor::Corpse::Snapshot> m_snapshot;
};

// Named threads that park themselves until released, so that a snapshot finds them under known names. The parking
// state is process-wide, so at most one ParkedThreads holds threads at a time.
class ParkedThreads {
public:
    // Linux keeps 15 bytes of a thread's name, 16 with the terminator.
    static constexpr size_t maximumNameLength = 15;

    struct Thread {
        pthread_t handle;
        std::string name;
    };

    ParkedThreads() = default;
    ~ParkedThreads() { stopAndJoin(); }
    ParkedThreads(const ParkedThreads&) = delete;
    ParkedThreads& operator=(const ParkedThreads&) = delete;

    // The thread carries the first maximumNameLength bytes of the name, which must not be null.
    bool spawn(const char* name);
    // False when the threads have not all parked after about five seconds.
    bool waitUntilAllParked();
    unsigned count() const { return static_cast<unsigned>(m_threads.size()); }
    void stopAndJoin();

private:
    Vector<std::unique_ptr<Thread>> m_threads;
};

extern pthread_mutex_t parkMutex;
// Guarded by parkMutex.
extern uint32_t parkedCount;
extern bool parkStopping;

// The pid of a child that has exited and been reaped, so that it names no process; 0 when that failed.
pid_t reapedChildPid();

// This task's port names, and the user references of the send right it holds under a name (0 for none), so that
// suites can prove every right taken is given back.
unsigned machPortNameCount();
unsigned machPortSendRightCount(mach_port_t);

} // namespace ZorToolsTest

// The condition's source text is part of the failure line, hence macros.
#define check(message, condition) \
    ::ZorToolsTest::recordCheck(static_cast<bool>(condition), (message), #condition, __FILE__, __LINE__)
#define checkEqual(message, actual, expected) \
    ::ZorToolsTest::recordCheckEqual((message), (actual), (expected), __FILE__, __LINE__)
#define checkEqualHex(message, actual, expected) \
    ::ZorToolsTest::recordCheckEqualHex((message), (actual), (expected), __FILE__, __LINE__)
