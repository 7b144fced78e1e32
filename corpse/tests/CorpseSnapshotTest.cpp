/*
 * Checks the lifetime of snapshots: when they are valid, how their ids grow and whether the Mach
 * port rights they take are given back. testSnapshot attaches one Process to this program and
 * shares it among the helpers that need a live corpse, while checkInvalidSnapshots makes its own
 * unattached one. Each helper confines snapshots to an inner scope where it needs their
 * destructors to run before the next check.
 */
#include "LibZorToolsSuites.h"
#include "LibZorToolsTestUtilities.h"

#include "corpse/CorpseProcess.h"
#include "corpse/CorpseSnapshot.h"

#include <unistd.h>

namespace ZorToolsTest {

using Zor::Corpse::Process;
using Zor::Corpse::Snapshot;

// Two snapshots side by side, then one more after both are gone: ids grow and are never reused, and every corpse
// right is given back.
static void checkSnapshotsOfAttachedProcess(const RefPtr<Process>& process)
{
    // These outlive the snapshots below. The port values are bare names that hold no right of
    // their own, so keeping them doesn't keep a corpse alive.
    uint32_t firstId;
    mach_port_t firstCorpse;
    mach_port_t secondCorpse;
    {
        Snapshot snapshot(process);
        check("a snapshot of this process is valid", snapshot.isValid());
        check("a valid snapshot holds a corpse port", MACH_PORT_VALID(snapshot.corpsePort()));
        check("a snapshot keeps the process it came from", snapshot.process() == process.get());
        firstId = snapshot.id();
        firstCorpse = snapshot.corpsePort();
        check("a snapshot has an identifier", firstId);

        Snapshot second(process);
        check("a second snapshot of the same process is valid", second.isValid());
        check("identifiers increase", second.id() > firstId);
        check("two snapshots hold two different corpses", second.corpsePort() != snapshot.corpsePort());
        secondCorpse = second.corpsePort();
    }
    // Once the last right is gone the name is unknown to the kernel, which machPortSendRightCount
    // reports as 0.
    checkEqual("destroying a snapshot gives its corpse port back", machPortSendRightCount(firstCorpse), 0);
    checkEqual("and so does destroying the second", machPortSendRightCount(secondCorpse), 0);

    Snapshot later(process);
    // The second snapshot already took an id of at least firstId + 1. If the first was 5, the
    // second is 6 or more, so a fresh id has to be at least 7.
    check("identifiers are not reused after a snapshot is destroyed", later.id() > firstId + 1);
}

// Snapshots without a corpse answer every question with nothing.
static void checkInvalidSnapshots()
{
    {
        // Created but deliberately never attached, so the snapshot has no task to make a corpse
        // from.
        RefPtr<Process> unattached = Process::create(getpid());
        Snapshot snapshot(unattached);
        check("a snapshot of an unattached process is invalid", !snapshot.isValid());
        check("an invalid snapshot reports no threads", snapshot.threads().isEmpty());
        check("an invalid snapshot resolves no symbol", !snapshot.symbol("g_config"));
    }
    Snapshot snapshot(nullptr);
    check("a snapshot with no process is invalid", !snapshot.isValid());
}

static void checkNamesWithoutSymbol(const RefPtr<Process>& process)
{
    // The process is attached here, unlike in checkInvalidSnapshots, so it is the name that is
    // under test.
    Snapshot snapshot(process);
    check("an unnamed symbol resolves to nothing", !snapshot.symbol(nullptr));
    check("an empty symbol name resolves to nothing", !snapshot.symbol(""));
}

// Making a snapshot, reading its threads and destroying it leaves this task's port names as they were.
static void checkRightsOfOneSnapshot(const RefPtr<Process>& process)
{
    // The count covers the whole task, so a port name that another thread made or dropped before
    // the last check would upset the comparison.
    unsigned namesBefore = machPortNameCount();
    mach_port_t corpsePort;
    {
        Snapshot snapshot(process);
        corpsePort = snapshot.corpsePort();
        if (!MACH_PORT_VALID(corpsePort)) {
            check("a snapshot of this process is valid", false);
            return;
        }
        check("a snapshot holds a right to its corpse", machPortSendRightCount(corpsePort));
        // Taken while the snapshot is alive, so the corpse's own name is in both counts and only
        // the thread rights can make a difference.
        unsigned namesBeforeThreads = machPortNameCount();
        snapshot.threads();
        checkEqual("reading the thread list gives back every thread right it took", machPortNameCount(), namesBeforeThreads);
    }
    checkEqual("destroying a snapshot gives back the right to its corpse", machPortSendRightCount(corpsePort), 0);
    checkEqual("and leaves no port name behind", machPortNameCount(), namesBefore);
}

void testSnapshot()
{
    SuiteTracer tracer("Snapshot");
    if (!tracer.shouldRun())
        return;

    RefPtr<Process> process = Process::create(getpid());
    // Without an attached process most of the helpers have nothing to work on, so one failure is
    // recorded and the suite ends.
    if (!process->attach()) {
        check("attaching to this process succeeds", false);
        return;
    }
    checkSnapshotsOfAttachedProcess(process);
    checkInvalidSnapshots();
    checkNamesWithoutSymbol(process);
    checkRightsOfOneSnapshot(process);
}

} // namespace ZorToolsTest
