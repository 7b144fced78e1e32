// The pause each tool imposes on a process while it prints every thread's stack, and the wall time until it has:
// zorcorpse stacks (with and without source lines), eu-stack (with and without) and gdb, on a target of many
// threads blocked many calls deep. Each of those threads wakes every millisecond where it waits and notes how long
// it was held; the target answers the longest gap of any one thread and the time during which at least one was
// held, as well as the longest gap of a heartbeat thread beside them. A first row runs no tool: what the
// machine's own scheduling shows. zorcorpse takes a capture of the threads alone by default, and a snapshot of all
// the memory with --snapshot, whose pause grows with the memory the target has written: each MEGABYTES given starts
// a target that has written that much, and runs every tool on it.
//
//   zor-stacks-bench [THREADS [DEPTH [RUNS [BEAT [MEGABYTES...]]]]]   defaults: 50 threads, 20 calls deep, 5 runs, a
//                                                  wake every 1000 microseconds, no memory written
#include "StackTargetProcess.h"

#include "ProgramRun.h"

#include <kiv/MonotonicTime.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

using ZorStacksTest::StackTargetProcess;
using Zor::Testing::ProgramRun;

namespace {

struct Tool {
    const char* name;
    std::vector<std::string> command; // PID is appended; none: the target is left alone for a while
};

// "gap HEARTBEAT WIDE HELD" in nanoseconds, each in milliseconds.
struct Gaps {
    double heartbeat { 0 };
    double worstThread { 0 };
    double held { 0 };
};

Gaps parseGaps(const std::string& line)
{
    Gaps gaps;
    if (line.compare(0, 4, "gap ") != 0)
        return gaps;
    char* next = nullptr;
    gaps.heartbeat = std::strtod(line.c_str() + 4, &next) / 1e6;
    gaps.worstThread = std::strtod(next, &next) / 1e6;
    gaps.held = std::strtod(next, nullptr) / 1e6;
    return gaps;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Every tool, run after run, on a target that has written this much memory.
bool measure(int threads, int depth, int runs, int beatMicroseconds, const std::string& megabytes)
{
    StackTargetProcess target(
        { "--wide", std::to_string(threads), std::to_string(depth), std::to_string(beatMicroseconds), megabytes });
    if (!target.isReady()) {
        std::fprintf(stderr, "zor-stacks-bench: the target did not start\n");
        return false;
    }
    const std::string pid = std::to_string(target.pid());
    const Tool tools[] = {
        { "(no tool: 200 ms of the target alone)", {} },
        { "zorcorpse stacks", { ZORCORPSE_PATH, "stacks" } },
        { "zorcorpse stacks --no-source", { ZORCORPSE_PATH, "stacks", "--no-source" } },
        { "zorcorpse stacks --snapshot --no-source", { ZORCORPSE_PATH, "stacks", "--snapshot", "--no-source" } },
        { "eu-stack -p", { "/usr/bin/eu-stack", "-p" } },
        { "eu-stack -s -i -p (source lines)", { "/usr/bin/eu-stack", "-s", "-i", "-p" } },
        { "gdb -batch -ex 'thread apply all bt' -p", { "/usr/bin/gdb", "-batch", "-nx", "-ex", "thread apply all bt", "-p" } },
    };
    std::printf("%d threads %d calls deep waking every %d us, %s MiB written, median of %d runs; gaps in ms\n",
        threads + 2, depth, beatMicroseconds, megabytes.c_str(), runs);
    std::printf("%-44s %10s %10s %10s %10s %7s\n", "tool", "heartbeat", "1 thread", "any held", "wall", "lines");
    // Run after run, each tool in turn, so that a burst of other work on the machine spreads over all of them.
    constexpr size_t toolCount = sizeof tools / sizeof tools[0];
    std::vector<double> heartbeats[toolCount], worstThreads[toolCount], helds[toolCount], walls[toolCount];
    size_t lines[toolCount] = {};
    for (int run = 0; run < runs; ++run) {
        for (size_t t = 0; t < toolCount; ++t) {
            const Tool& tool = tools[t];
            target.command("gap"); // starts a fresh measurement
            MonotonicTime start = MonotonicTime::now();
            if (tool.command.empty()) {
                usleep(200000);
            } else {
                std::vector<std::string> arguments(tool.command.begin() + 1, tool.command.end());
                arguments.push_back(pid);
                ProgramRun result = ProgramRun::of(tool.command[0], arguments);
                lines[t] = static_cast<size_t>(std::count(result.out.begin(), result.out.end(), '\n'));
                if (!result.exited || result.status != 0)
                    std::fprintf(stderr, "zor-stacks-bench: %s failed: %s\n", tool.name, result.err.c_str());
            }
            walls[t].push_back((MonotonicTime::now() - start) * 1e3);
            Gaps gaps = parseGaps(target.command("gap"));
            heartbeats[t].push_back(gaps.heartbeat);
            worstThreads[t].push_back(gaps.worstThread);
            helds[t].push_back(gaps.held);
        }
    }
    for (size_t t = 0; t < toolCount; ++t)
        std::printf("%-44s %10.2f %10.2f %10.2f %10.1f %7zu\n", tools[t].name, median(heartbeats[t]),
            median(worstThreads[t]), median(helds[t]), median(walls[t]), lines[t]);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const int threads = argc > 1 ? std::atoi(argv[1]) : 50;
    const int depth = argc > 2 ? std::atoi(argv[2]) : 20;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
    const int beatMicroseconds = argc > 4 ? std::atoi(argv[4]) : 1000;
    std::vector<std::string> sizes;
    for (int index = 5; index < argc; ++index)
        sizes.push_back(argv[index]);
    if (sizes.empty())
        sizes.push_back("0");
    for (const std::string& megabytes : sizes) {
        if (!measure(threads, depth, runs, beatMicroseconds, megabytes))
            return 1;
    }
    return 0;
}
