// zor-corpse-pause-bench: how long a snapshot stops its target, measured from inside the target as the longest gap
// in a spinning heartbeat, beside what the target's own fork() costs in the same run, and beside the least that
// ptrace itself costs to stop and let go every thread of the same target.
//
//   zor-corpse-pause-bench [--rounds N] [--gcore]                      every case of the table
//   zor-corpse-pause-bench [--megabytes N] [--threads N] [--huge] ...  one target only (--threads alone: 16 MiB)
//
// The table's cases: 1 GiB and 8 GiB written in 4 KiB pages, 1 GiB in transparent huge pages, and 10, 100, 1,000,
// 2,000 and 4,000 threads over 16 MiB. Each row gives medians and ranges over the rounds, and the phases the helper
// reports of each pause: stopping every thread, the clone, and the rest (choosing the thread, injecting the call
// and letting every thread go), and the gap around the release, when the target stops again to reap the corpse.
// Then, per round on the same target: the ptrace floor (PtraceFloor: every thread interrupted, waited for, its
// registers read and detached, nothing else), and a capture of the threads alone as the library takes it.
#include "CapturedThreads.h"
#include "FrozenClone.h"
#include "PtraceFloor.h"
#include "TargetProcess.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Zor::Linux::PtraceSession;
using Zor::Linux::Bench::PtraceFloor;
using Zor::Linux::Testing::TargetProcess;

struct Case {
    std::string name;
    int megabytes { 16 };
    int threads { 8 };
    bool huge { false };
};

struct Summary {
    double median { 0 };
    double minimum { 0 };
    double maximum { 0 };
};

Summary summarize(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    if (values.empty())
        return {};
    return { values[values.size() / 2], values.front(), values.back() };
}

std::string cell(const Summary& summary)
{
    char text[96];
    std::snprintf(text, sizeof text, "%.3g (%.3g–%.3g)", summary.median, summary.minimum, summary.maximum);
    return text;
}

double milliseconds(uint64_t nanoseconds)
{
    return double(nanoseconds) / 1e6;
}

// Microseconds a thread.
double perThread(double milliseconds, size_t threads)
{
    return milliseconds * 1000 / double(std::max<size_t>(threads, 1));
}

// The longest heartbeat gap around one action, after a quiet moment to let the gap settle.
template<typename Action>
double gapAround(TargetProcess& target, Action action)
{
    target.command("reset-gap");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    action();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return milliseconds(target.stats().longestGapNanoseconds);
}

struct Measured {
    std::vector<double> quiet, forks, forkGaps, gaps, pauses, clones, freezes, rest, creates, releases, gcores;
    std::vector<double> pausesPerThread, floors, floorStops, floorsPerThread, floorGaps, capturePauses, captureCopies,
        captureGaps;
};

// The ptrace floor on the target: its threads seized first, outside the gap, then stopped and let go inside it.
bool measureFloor(PtraceSession& session, TargetProcess& target, Measured& out)
{
    std::string error;
    std::unique_ptr<PtraceFloor> floor = PtraceFloor::seize(session, target.pid(), error);
    std::optional<PtraceFloor::Span> span;
    if (floor)
        out.floorGaps.push_back(gapAround(target, [&] { span = floor->stopAndRelease(error); }));
    if (!span) {
        std::fprintf(stderr, "zor-corpse-pause-bench: ptrace floor failed: %s\n", error.c_str());
        return false;
    }
    out.floors.push_back(milliseconds(span->nanoseconds));
    out.floorStops.push_back(milliseconds(span->stopNanoseconds));
    out.floorsPerThread.push_back(perThread(out.floors.back(), span->threads));
    return true;
}

bool measureCapture(TargetProcess& target, Measured& out)
{
    std::unique_ptr<Zor::Linux::CapturedThreads> capture;
    Zor::Linux::CorpseError error;
    out.captureGaps.push_back(
        gapAround(target, [&] { capture = Zor::Linux::CapturedThreads::take(target.pidfd(), target.pid(), error); }));
    if (!capture) {
        std::fprintf(stderr, "zor-corpse-pause-bench: capture failed: %s\n", error.detail.c_str());
        return false;
    }
    out.capturePauses.push_back(milliseconds(capture->pauseNanoseconds()));
    out.captureCopies.push_back(milliseconds(capture->captureNanoseconds()));
    return true;
}

bool measure(const Case& benchCase, int rounds, bool gcore, PtraceSession& session, Measured& out)
{
    // The target runs five threads of its own (main, heartbeat, reader, sleeper, poller); the rest sleep.
    std::vector<std::string> arguments { "--spin", "--megabytes", std::to_string(benchCase.megabytes), "--idle",
        std::to_string(std::max(0, benchCase.threads - 5)) };
    if (benchCase.huge)
        arguments.push_back("--huge");
    TargetProcess target(arguments);
    if (!target.started()) {
        std::fprintf(stderr, "zor-corpse-pause-bench: the target (%s) did not start\n", benchCase.name.c_str());
        return false;
    }
    for (int round = 0; round < rounds; ++round) {
        out.quiet.push_back(gapAround(target, [] {}));
        double forkTime = 0;
        out.forkGaps.push_back(gapAround(target, [&] {
            unsigned long long nanoseconds = 0;
            std::sscanf(target.command("fork").c_str(), "fork=%llu", &nanoseconds);
            forkTime = milliseconds(nanoseconds);
        }));
        out.forks.push_back(forkTime);
        bool made = true;
        std::unique_ptr<Zor::Linux::FrozenClone> corpse;
        out.gaps.push_back(gapAround(target, [&] {
            auto start = std::chrono::steady_clock::now();
            Zor::Linux::CorpseError error;
            corpse = Zor::Linux::FrozenClone::create(target.pidfd(), target.pid(), error);
            out.creates.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            if (!corpse) {
                std::fprintf(stderr, "zor-corpse-pause-bench: snapshot failed: %s\n", error.detail.c_str());
                made = false;
                return;
            }
            double pause = milliseconds(corpse->pauseNanoseconds());
            double clone = milliseconds(corpse->cloneNanoseconds());
            double freeze = milliseconds(corpse->freezeNanoseconds());
            out.pauses.push_back(pause);
            out.clones.push_back(clone);
            out.freezes.push_back(freeze);
            out.rest.push_back(pause - clone - freeze);
            out.pausesPerThread.push_back(perThread(pause, corpse->threads().size()));
        }));
        if (!made)
            return false;
        // The target stops again for a moment while the corpse, its child, dies and is reaped.
        out.releases.push_back(gapAround(target, [&] { corpse.reset(); }));
        if (!measureFloor(session, target, out) || !measureCapture(target, out))
            return false;
    }
    if (gcore) {
        // A directory of our own: a name others can guess in /tmp is one they can put a link at first.
        char directory[] = "/tmp/zor-corpse-pause-bench.XXXXXX";
        if (!::mkdtemp(directory)) {
            std::perror("zor-corpse-pause-bench: mkdtemp");
            return false;
        }
        const std::string core = std::string(directory) + "/core";
        std::string command = "gcore -o " + core + " " + std::to_string(target.pid()) + " >/dev/null 2>&1";
        for (int round = 0; round < 3; ++round) {
            out.gcores.push_back(gapAround(target, [&] { [[maybe_unused]] int status = std::system(command.c_str()); }));
            std::remove((core + "." + std::to_string(target.pid())).c_str());
        }
        ::rmdir(directory);
    }
    return true;
}

void printRow(const Case& benchCase, const Measured& measured)
{
    Summary fork = summarize(measured.forks), gap = summarize(measured.gaps);
    std::printf("| %s | %s | %s | %.2f | %+.3g | %s | %s | %s | %s | %s | %s | %s "
                "| %s | %s | %s | %s | %s | %s | %s | %s |\n",
        benchCase.name.c_str(), cell(fork).c_str(), cell(gap).c_str(), gap.median / fork.median,
        gap.median - fork.median, cell(summarize(measured.pauses)).c_str(), cell(summarize(measured.freezes)).c_str(),
        cell(summarize(measured.clones)).c_str(), cell(summarize(measured.rest)).c_str(),
        cell(summarize(measured.creates)).c_str(), cell(summarize(measured.releases)).c_str(),
        cell(summarize(measured.quiet)).c_str(), cell(summarize(measured.pausesPerThread)).c_str(),
        cell(summarize(measured.floors)).c_str(), cell(summarize(measured.floorStops)).c_str(),
        cell(summarize(measured.floorsPerThread)).c_str(),
        cell(summarize(measured.floorGaps)).c_str(), cell(summarize(measured.capturePauses)).c_str(),
        cell(summarize(measured.captureCopies)).c_str(), cell(summarize(measured.captureGaps)).c_str());
    if (!measured.gcores.empty())
        std::printf("|   gcore of the same target: heartbeat gap %s |\n", cell(summarize(measured.gcores)).c_str());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    int rounds = 15;
    bool gcore = false, oneCase = false, megabytesGiven = false;
    Case single { "one target", 1024, 8, false };
    for (int index = 1; index < argc; ++index) {
        std::string argument = argv[index];
        if (argument == "--megabytes" && index + 1 < argc) {
            single.megabytes = std::atoi(argv[++index]);
            oneCase = megabytesGiven = true;
        } else if (argument == "--threads" && index + 1 < argc) {
            single.threads = std::atoi(argv[++index]);
            oneCase = true;
        } else if (argument == "--huge") {
            single.huge = oneCase = true;
        } else if (argument == "--rounds" && index + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++index]));
        } else if (argument == "--gcore") {
            gcore = true;
        } else {
            std::fprintf(stderr, "usage: zor-corpse-pause-bench [--rounds N] [--gcore] [--megabytes N] [--threads N] [--huge]\n");
            return 2;
        }
    }
    std::vector<Case> cases;
    if (oneCase && !megabytesGiven && !single.huge) {
        // A number of threads alone is one of the table's cases of threads, over as little memory.
        single.megabytes = 16;
        single.name = std::to_string(single.threads) + " threads, 16 MiB";
        cases.push_back(single);
    } else if (oneCase) {
        single.name = std::to_string(single.megabytes) + " MiB" + (single.huge ? " huge" : "") + ", "
            + std::to_string(single.threads) + " threads";
        cases.push_back(single);
    } else {
        cases = { { "1 GiB, 4 KiB pages, 8 threads", 1024, 8, false }, { "8 GiB, 4 KiB pages, 8 threads", 8192, 8, false },
            { "1 GiB, huge pages, 8 threads", 1024, 8, true }, { "10 threads, 16 MiB", 16, 10, false },
            { "100 threads, 16 MiB", 16, 100, false }, { "1000 threads, 16 MiB", 16, 1000, false },
            { "2000 threads, 16 MiB", 16, 2000, false }, { "4000 threads, 16 MiB", 16, 4000, false } };
    }

    // One for the whole run, made before any target starts: it blocks SIGCHLD, which every target then inherits alike.
    PtraceSession session;
    if (!session.valid()) {
        std::perror("zor-corpse-pause-bench: signalfd");
        return 1;
    }

    std::printf("%d rounds per target; milliseconds, median (min–max), µs where a column says so. gap: the longest "
                "heartbeat gap inside the target.\n"
                "pause, freeze, clone, rest: as the helper reports them (pause = freeze + clone + rest); per thread: "
                "over the threads it stopped.\n"
                "ptrace floor: every thread, seized beforehand, interrupted, waited for, its registers read and "
                "detached, from the first interrupt to the last detach; floor stop: the part of it until every thread "
                "was seen stopped, to set beside freeze.\n"
                "capture: of the threads alone (their registers and stacks, no clone), its pause as the helper "
                "reports it, and the part of it spent copying the stacks.\n\n",
        rounds);
    std::printf("| target | own fork() | snapshot gap | gap / fork | gap − fork | pause | freeze | clone | rest "
                "| create (caller) | release gap | gap, nothing done | pause / thread (µs) | ptrace floor "
                "| floor stop | floor / thread (µs) | floor gap | capture pause | capture copy | capture gap |\n"
                "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    std::fflush(stdout);
    int status = 0;
    for (const Case& benchCase : cases) {
        Measured measured;
        if (!measure(benchCase, rounds, gcore, session, measured)) {
            status = 1;
            continue;
        }
        printRow(benchCase, measured);
    }
    return status;
}
