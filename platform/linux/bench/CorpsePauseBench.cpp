// zor-corpse-pause-bench: how long a snapshot stops its target, measured from inside the target as the longest gap
// in a spinning heartbeat, beside what the target's own fork() costs and what gcore's pause is, in the same run.
//
//   zor-corpse-pause-bench [--megabytes N] [--threads N] [--rounds N] [--huge] [--no-gcore]
#include "FrozenClone.h"
#include "TargetProcess.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Zor::Linux::Testing::TargetProcess;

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

void print(const char* what, const Summary& summary)
{
    std::printf("| %s | %.2f | %.2f | %.2f |\n", what, summary.median, summary.minimum, summary.maximum);
}

double milliseconds(uint64_t nanoseconds)
{
    return double(nanoseconds) / 1e6;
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

} // namespace

int main(int argc, char** argv)
{
    int megabytes = 1024, threads = 8, rounds = 15;
    bool huge = false, gcore = true;
    for (int index = 1; index < argc; ++index) {
        std::string argument = argv[index];
        if (argument == "--megabytes" && index + 1 < argc)
            megabytes = std::atoi(argv[++index]);
        else if (argument == "--threads" && index + 1 < argc)
            threads = std::atoi(argv[++index]);
        else if (argument == "--rounds" && index + 1 < argc)
            rounds = std::atoi(argv[++index]);
        else if (argument == "--huge")
            huge = true;
        else if (argument == "--no-gcore")
            gcore = false;
    }
    // The target runs five threads of its own (main, heartbeat, reader, sleeper, poller); the rest sleep.
    std::vector<std::string> arguments { "--spin", "--megabytes", std::to_string(megabytes), "--idle",
        std::to_string(std::max(0, threads - 5)) };
    if (huge)
        arguments.push_back("--huge");
    TargetProcess target(arguments);
    if (!target.started()) {
        std::fprintf(stderr, "zor-corpse-pause-bench: the target did not start\n");
        return 1;
    }

    std::vector<double> quiet, forks, forkGaps, pauses, reported, creates, releases, gcores;
    for (int round = 0; round < rounds; ++round) {
        quiet.push_back(gapAround(target, [] {}));
        double forkTime = 0;
        forkGaps.push_back(gapAround(target, [&] {
            unsigned long long nanoseconds = 0;
            std::sscanf(target.command("fork").c_str(), "fork=%llu", &nanoseconds);
            forkTime = milliseconds(nanoseconds);
        }));
        forks.push_back(forkTime);
        std::unique_ptr<Zor::Linux::FrozenClone> corpse;
        pauses.push_back(gapAround(target, [&] {
            auto start = std::chrono::steady_clock::now();
            Zor::Linux::CorpseError error;
            corpse = Zor::Linux::FrozenClone::create(target.pidfd(), target.pid(), error);
            creates.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            if (!corpse) {
                std::fprintf(stderr, "zor-corpse-pause-bench: snapshot failed: %s\n", error.detail.c_str());
                std::exit(1);
            }
            reported.push_back(milliseconds(corpse->pauseNanoseconds()));
        }));
        // The target stops again for a moment while the corpse, its child, dies and is reaped.
        releases.push_back(gapAround(target, [&] { corpse.reset(); }));
    }
    if (gcore) {
        std::string command = "gcore -o /tmp/zor-corpse-pause-bench " + std::to_string(target.pid()) + " >/dev/null 2>&1";
        for (int round = 0; round < 3; ++round) {
            gcores.push_back(gapAround(target, [&] { [[maybe_unused]] int status = std::system(command.c_str()); }));
            std::remove(("/tmp/zor-corpse-pause-bench." + std::to_string(target.pid())).c_str());
        }
    }

    std::printf("Target: %d MiB of dirty private memory%s, %d threads, %d rounds\n\n", megabytes,
        huge ? " (transparent huge pages)" : " (4 KiB pages)", threads, rounds);
    std::printf("| milliseconds | median | min | max |\n|---|---|---|---|\n");
    print("heartbeat gap, nothing done (noise)", summarize(quiet));
    print("target's own fork()", summarize(forks));
    print("heartbeat gap around fork()", summarize(forkGaps));
    print("heartbeat gap around a snapshot", summarize(pauses));
    print("pause the snapshot reports", summarize(reported));
    print("FrozenClone::create, caller's wall time", summarize(creates));
    print("heartbeat gap around a release", summarize(releases));
    if (gcore)
        print("heartbeat gap around gcore", summarize(gcores));
    std::printf("\nsnapshot gap / own fork(): %.2f (medians)\n", summarize(pauses).median / summarize(forks).median);
    return 0;
}
