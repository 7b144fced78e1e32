// zor-corpse-tracer: makes one corpse of one process for the caller that started it, keeps it while the caller
// reads it, and kills it when the caller hangs up or dies; or, with --threads, captures its threads alone
// (ThreadCapturer) and ends. Started with the socket to the caller as descriptor 3,
// a pidfd of the target as descriptor 4 (TracerWire.h), and the target's pid as its first argument.
#include "CallerChannel.h"
#include "CorpseMaker.h"
#include "Pidfd.h"
#include "ThreadCapturer.h"
#include "TracerWire.h"

#include <charconv>
#include <csignal>
#include <cstring>
#include <unistd.h>

namespace {

using Zor::Linux::TracerWire::socketDescriptor;
using Zor::Linux::TracerWire::targetPidfdDescriptor;

bool parsePid(const char* text, pid_t& pid)
{
    return std::from_chars(text, text + std::strlen(text), pid).ec == std::errc() && pid > 0;
}

} // namespace

int main(int argc, char** argv)
{
    using namespace Zor::Linux;
    // Nothing the caller left open without close-on-exec may be held by us: a pipe's writer kept alive here
    // would keep its reader from seeing the end.
    ::close_range(targetPidfdDescriptor + 1, ~0u, 0);
    ::signal(SIGPIPE, SIG_IGN);
    pid_t pid = 0, leftover = 0;
    bool reaping = argc == 4 && std::strcmp(argv[2], "--reap") == 0;
    bool capturing = argc == 3 && std::strcmp(argv[2], "--threads") == 0;
    if ((argc != 2 && !reaping && !capturing) || !parsePid(argv[1], pid) || (reaping && !parsePid(argv[3], leftover))) {
        static const char usage[]
            = "usage: zor-corpse-tracer PID [--reap CORPSE | --threads] (started by the Zor::Corpse library)\n";
        [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, usage, sizeof usage - 1);
        return 2;
    }
    if (reaping) {
        CorpseMaker(pid, targetPidfdDescriptor).reapLeftover(leftover);
        return 0;
    }

    // Our parent is the caller. Should it die while we open its pidfd, we are reparented and see it.
    pid_t callerPid = ::getppid();
    UniqueFd callerProcess(Pidfd::open(callerPid));
    if (!callerProcess.valid() || ::getppid() != callerPid)
        return 1;
    CallerChannel caller(socketDescriptor, callerProcess.get());
    if (capturing) {
        // The threads run on before the report goes: there is nothing to keep, and nothing to wait for.
        UniqueFd stacks;
        CorpseReport report = ThreadCapturer(pid, targetPidfdDescriptor).capture(stacks);
        caller.send(report, stacks.get());
        return 0;
    }
    CorpseMaker maker(pid, targetPidfdDescriptor, callerProcess.get());
    UniqueFd memory;
    CorpseReport report = maker.make(memory, [&caller](pid_t corpse) { caller.announce(corpse); });
    bool delivered = caller.send(report, memory.get());
    memory.reset();
    if (delivered && report.error.failure == CorpseFailure::None)
        caller.waitForHangUp(
            maker.session(), [&maker](uint64_t start, uint64_t length) { maker.giveBack(start, length); });
    // The maker kills the corpse; our exit lets go of anything still traced.
    return 0;
}
