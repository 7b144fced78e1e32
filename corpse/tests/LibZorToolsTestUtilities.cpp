/*
 * Holds the state and helpers that the suites share: the assertion and skip counters, suite
 * timing, a fixture with a snapshot of this program, parked threads, and counts of Mach port names
 * and rights. Failures are logged and counted, and the run goes on; only a failed Mach query in
 * the port counters stops the program. The parked threads and their owner communicate through
 * parkMutex and the two variables it guards, which stopAndJoin resets so that a later suite can
 * park threads again.
 */
#include "LibZorToolsTestUtilities.h"

#include <kiv/Assertions.h>
#include <kiv/SafeStrerror.h>
#include <mach/mach.h>
#include <mach/mach_vm.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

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

// A missing or empty filter lets every suite run; otherwise the filter has to occur in the name,
// with matching case, so "Sym" selects "Symbol".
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
        // Splits the time into whole milliseconds and a three-digit fraction. 12045 microseconds
        // give 12 and 45, and the padding turns that into 12.045 instead of 12.45.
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

// Hands the result back so that a caller can guard the checks that depend on it.
bool recordCheck(bool passed, const char* message, const char* expression, const char* file, int line)
{
    countAssertion(passed);
    if (!passed)
        dataLogLn("FAIL: ", message, " (", expression, ") at ", file, ":", line);
    return passed;
}

SelfSnapshot::SelfSnapshot()
    : m_process(Zor::Corpse::Process::create(getpid()))
{
    // Leaves m_snapshot null, which isValid() tests before it asks for the port.
    if (!m_process->attach()) {
        check("attaching to this process succeeds", false);
        return;
    }
    m_snapshot = std::make_unique<Zor::Corpse::Snapshot>(m_process);
    if (!m_snapshot->isValid())
        check("a snapshot of this process is valid", false);
}

SelfSnapshot::~SelfSnapshot()
{
    // The snapshot holds a reference to the process: it goes first.
    m_snapshot = nullptr;
    m_process = nullptr;
}

bool SelfSnapshot::isValid() const
{
    return m_snapshot && MACH_PORT_VALID(m_snapshot->corpsePort());
}

pthread_mutex_t parkMutex = PTHREAD_MUTEX_INITIALIZER;
uint32_t parkedCount = 0;
bool parkStopping = false;

static void* parkThread(void* record)
{
    // The thread names itself before it counts itself, so once parkedCount is high enough all the
    // names have been set.
    pthread_setname_np(pthread_self(), static_cast<ParkedThreads::Thread*>(record)->name.c_str());
    pthread_mutex_lock(&parkMutex);
    ++parkedCount;
    while (!parkStopping) {
        // Sleep with the mutex released, so that the main thread never waits longer than one look at the flag.
        pthread_mutex_unlock(&parkMutex);
        usleep(1000);
        pthread_mutex_lock(&parkMutex);
    }
    pthread_mutex_unlock(&parkMutex);
    return nullptr;
}

bool ParkedThreads::spawn(const char* name)
{
    auto record = std::make_unique<Thread>();
    // Cut here because pthread_setname_np on Linux rejects a name that is too long instead of
    // shortening it.
    record->name.assign(name, std::min(std::strlen(name), maximumNameLength));
    if (pthread_create(&record->handle, nullptr, parkThread, record.get()))
        return false;
    // Moving the unique_ptr leaves the record where it is, so the pointer given to the running
    // thread stays good even when the vector grows.
    m_threads.append(std::move(record));
    return true;
}

bool ParkedThreads::waitUntilAllParked()
{
    for (unsigned tries = 0; tries < 5000; ++tries) {
        pthread_mutex_lock(&parkMutex);
        bool allParked = parkedCount >= m_threads.size();
        pthread_mutex_unlock(&parkMutex);
        if (allParked) {
            // A thread counts itself before it sleeps; the margin lets each one reach its sleep.
            usleep(50000);
            return true;
        }
        usleep(1000);
    }
    return false;
}

void ParkedThreads::stopAndJoin()
{
    // With no threads there is nothing to release, and the shared flag and counter are left alone.
    if (m_threads.isEmpty())
        return;
    pthread_mutex_lock(&parkMutex);
    parkStopping = true;
    pthread_mutex_unlock(&parkMutex);
    for (auto& thread : m_threads) {
        // The join comes before the record is freed, because the thread reads its name from it.
        pthread_join(thread->handle, nullptr);
        thread = nullptr;
    }
    m_threads.clear();
    // Reset only after every join. A thread that had not yet seen the flag would otherwise stay
    // parked, and its join would never return.
    pthread_mutex_lock(&parkMutex);
    parkStopping = false;
    parkedCount = 0;
    pthread_mutex_unlock(&parkMutex);
}

pid_t reapedChildPid()
{
    // The child leaves through _exit, which skips the exit handlers and buffered output it
    // inherited from the parent.
    pid_t pid = fork();
    if (!pid)
        _exit(0);
    if (pid < 0) {
        dataLogLn("    could not fork: ", safeStrerror(errno));
        return 0;
    }
    pid_t result;
    do
        result = waitpid(pid, nullptr, 0);
    while (result < 0 && errno == EINTR);
    if (result == pid)
        return pid;
    // Saved first, since logging may change errno.
    int error = errno;
    dataLogLn("    could not reap child ", pid, ": waitpid returned ", result, ", errno ", error, " (", safeStrerror(error), ")");
    return 0;
}

unsigned machPortNameCount()
{
    mach_port_name_array_t names = nullptr;
    mach_port_type_array_t types = nullptr;
    mach_msg_type_number_t nameCount = 0;
    mach_msg_type_number_t typeCount = 0;
    RELEASE_ASSERT(mach_port_names(mach_task_self(), &names, &nameCount, &types, &typeCount) == KERN_SUCCESS);
    // The kernel returns both arrays in memory newly mapped into this task, which the caller has
    // to release; the sizes are in bytes.
    mach_vm_deallocate(mach_task_self(), reinterpret_cast<mach_vm_address_t>(names), nameCount * sizeof(*names));
    mach_vm_deallocate(mach_task_self(), reinterpret_cast<mach_vm_address_t>(types), typeCount * sizeof(*types));
    return nameCount;
}

unsigned machPortSendRightCount(mach_port_t port)
{
    mach_port_urefs_t refs = 0;
    kern_return_t result = mach_port_get_refs(mach_task_self(), port, MACH_PORT_RIGHT_SEND, &refs);
    // The name disappears with its last right, so an unknown name means that none is held.
    if (result == KERN_INVALID_NAME)
        return 0;
    RELEASE_ASSERT(result == KERN_SUCCESS);
    return refs;
}

} // namespace ZorToolsTest
