/*
 * Checks that the threads of a corpse are listed with their names, ids, stacks and run states.
 * testThreads parks three named threads, waits until they have all reported in and only then takes
 * the snapshot, since a thread names itself after it starts. checkThreadsOfCorpse then searches
 * the list for those names and checks each entry's own consistency.
 */
#include "LibZorToolsSuites.h"
#include "LibZorToolsTestUtilities.h"

#include "corpse/Thread.h"

#include <string>
#include <string_view>

namespace ZorToolsTest {

using Zor::Corpse::Thread;

// The first two names have 14 and 13 bytes and fit the limit of 15. The long one is cut to
// "zortools a thre", which still differs from both.
static constexpr const char* alphaName = "zortools alpha";
static constexpr const char* betaName = "zortools beta";
static constexpr const char* longName = "zortools a thread whose name is far too long to fit in the space a pthread name has";

static void checkThreadsOfCorpse(Zor::Corpse::Snapshot& snapshot, const ParkedThreads& parked)
{
    Vector<Thread>& threads = snapshot.threads();
    // With three parked threads and the main one this asks for at least 4; the process may have
    // others.
    check("the corpse holds at least this process's own threads", threads.size() >= 1 + parked.count());

    const std::string truncatedName(longName, ParkedThreads::maximumNameLength);
    // The list is searched without assuming an order, so each expected name sets a flag that is
    // checked after the loop.
    bool foundAlpha = false;
    bool foundBeta = false;
    bool foundTruncated = false;
    for (const Thread& thread : threads) {
        if (thread.name() == alphaName)
            foundAlpha = true;
        else if (thread.name() == betaName)
            foundBeta = true;
        else if (thread.name() == truncatedName)
            foundTruncated = true;

        check("every thread has an identifier", thread.id());
        check("no thread name is longer than a pthread name can be", thread.name().length() <= ParkedThreads::maximumNameLength);
        // The stack checks need a stack pointer; a thread that reports none is passed over and not
        // failed.
        if (thread.stackPointer()) {
            if (check("a thread with a stack pointer has a stack region", thread.hasStack())) {
                check("a thread's stack pointer lies inside its stack region", thread.stackRegion().contains(thread.stackPointer()));
                check("a stack has at least as many pages as it has resident",
                    thread.stackRegion().pageCount() >= thread.stackRegion().residentPageCount());
            }
        }
        check("a thread's run state has a name", !std::string_view(thread.runStateDescription()).empty());
    }
    check("a named thread appears in the corpse under its name", foundAlpha);
    check("a second named thread appears under its name", foundBeta);
    check("an overlong thread name appears cut to what a pthread name holds", foundTruncated);

    // Compares the addresses of the two returned vectors, not their contents: a second read into a
    // new list would fail.
    Vector<Thread>& again = snapshot.threads();
    check("the threads of a snapshot are read once and kept", &again == &threads);
}

void testThreads()
{
    SuiteTracer tracer("Thread");
    if (!tracer.shouldRun())
        return;

    ParkedThreads parked;
    check("a named thread starts", parked.spawn(alphaName));
    check("a second named thread starts", parked.spawn(betaName));
    check("a thread with an overlong name starts", parked.spawn(longName));
    // On a timeout the destructor of parked still releases and joins the threads that did start.
    if (!parked.waitUntilAllParked()) {
        check("the spawned threads parked themselves", false);
        return;
    }

    // Made once the threads have parked, so that its corpse holds them under their names.
    SelfSnapshot snapshot;
    if (snapshot.isValid())
        checkThreadsOfCorpse(*snapshot.snapshot(), parked);
    // Empties the list, so the stopAndJoin call in the destructor returns at once.
    parked.stopAndJoin();
}

} // namespace ZorToolsTest
