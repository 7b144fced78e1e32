/*
 * Checks that Process takes and returns its task port correctly and can tell whether a process
 * runs under translation. The subjects are this process, launchd and a child that has already been
 * reaped. Counts of port names and send rights, taken before and after, expose a right that is
 * leaked or given back twice.
 */
#include "LibZorToolsSuites.h"
#include "LibZorToolsTestUtilities.h"

#include "corpse/CorpseProcess.h"

#include <mach/port.h>

#include <unistd.h>

using Zor::Corpse::Process;

namespace ZorToolsTest {

namespace {

void testAttachAndDetach()
{
    RefPtr<Process> process = Process::create(getpid());
    check("a new Process is not attached", !process->isAttached());
    checkEqual("a Process keeps the pid it was given", process->pid(), getpid());
    check("attaching to this process succeeds", process->attach());
    check("attaching leaves the Process attached", process->isAttached());
    check("the task port names this very process", process->holdsLiveTask());
    check("attaching an already attached Process succeeds", process->attach());
    process->detach();
    check("detaching releases the task port", !process->isAttached());
    check("a detached Process holds no task", !process->holdsLiveTask());
    check("a detached Process can attach again", process->attach());
    process->detach();
    process->detach();
    check("detaching twice is harmless", !process->isAttached());
}

void testSendRightBookkeeping()
{
    unsigned namesBefore = machPortNameCount();
    RefPtr<Process> process = Process::create(getpid());
    check("attaching to this process succeeds", process->attach());
    mach_port_t task = MACH_PORT_NULL;
    // Doubles as a flag: it stays 0 if attaching failed, and the comparisons at the end are then
    // skipped.
    unsigned refsAttached = 0;
    if (process->isAttached()) {
        task = process->taskPort();
        refsAttached = machPortSendRightCount(task);
        check("an attached Process holds a send right to the task port", refsAttached);
        process->attach();
        checkEqual("attaching an attached Process takes no further send right", machPortSendRightCount(task), refsAttached);
        process->detach();
        // Compared with one less than the attached count, not with zero, since other rights to
        // this process's own task port may remain. If attaching brought the count to 3, it must
        // now be 2.
        checkEqual("detaching gives the send right back", machPortSendRightCount(task), refsAttached - 1);
        process->detach();
        checkEqual("detaching twice gives back only what one attach took", machPortSendRightCount(task), refsAttached - 1);
        // Attached once more so that the destructor has a right to give back.
        process->attach();
    }
    // Drops the only reference held here, which destroys the Process.
    process = nullptr;
    if (!refsAttached)
        return;
    checkEqual("destroying an attached Process gives its send right back", machPortSendRightCount(task), refsAttached - 1);
    checkEqual("attaching and detaching leaves no port name behind", machPortNameCount(), namesBefore);
}

void testExitedProcess()
{
    // The child is already reaped, so its pid names no process, not even a zombie. Zero means that
    // no such child could be made.
    pid_t gone = reapedChildPid();
    if (!gone) {
        check("a child could be forked and reaped", gone);
        return;
    }
    dataLogLn("    (the next line is the failure this test asks for)");
    unsigned namesBefore = machPortNameCount();
    RefPtr<Process> process = Process::create(gone);
    check("attaching to a process that has exited fails", !process->attach());
    check("a failed attach leaves the Process unattached", !process->isAttached());
    checkEqual("a failed attach leaves no port name behind", machPortNameCount(), namesBefore);
}

void testTranslation()
{
    {
        RefPtr<Process> process = Process::create(getpid());
        check("this process does not run under translation", !process->isTranslated());
        // The translation query has to work without a task port, so it must not attach as a side
        // effect.
        check("asking about translation does not attach", !process->isAttached());
    }
    {
        RefPtr<Process> initProcess = Process::create(1);
        check("launchd does not run under translation", !initProcess->isTranslated());
    }
    // Without a reaped child this part is skipped with no failed check, unlike in
    // testExitedProcess.
    if (pid_t gone = reapedChildPid()) {
        RefPtr<Process> process = Process::create(gone);
        check("a process that has exited is not translated", !process->isTranslated());
    }
}

} // namespace

void testProcess()
{
    SuiteTracer tracer("Process");
    if (!tracer.shouldRun())
        return;
    testAttachAndDetach();
    testSendRightBookkeeping();
    testExitedProcess();
    testTranslation();
}

} // namespace ZorToolsTest
