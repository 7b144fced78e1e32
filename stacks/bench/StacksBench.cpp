// The pause each tool imposes on a process while it prints every thread's stack, and the wall time until it has:
// zorcorpse stacks (with and without source lines), eu-stack (with and without) and gdb, on a target of many
// threads blocked many calls deep whose heartbeat thread measures the longest time it was held.
//
//   zor-stacks-bench [THREADS [DEPTH [RUNS]]]     defaults: 50 threads, 20 calls deep, 5 runs
#include "StackTargetProcess.h"

#include "ProgramRun.h"

#include <kiv/MonotonicTime.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using ZorStacksTest::StackTargetProcess;
using Zor::Testing::ProgramRun;

namespace {

struct Tool {
    const char* name;
    std::vector<std::string> command; // PID is appended
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const int threads = argc > 1 ? std::atoi(argv[1]) : 50;
    const int depth = argc > 2 ? std::atoi(argv[2]) : 20;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
    StackTargetProcess target({ "--wide", std::to_string(threads), std::to_string(depth) });
    if (!target.isReady()) {
        std::fprintf(stderr, "zor-stacks-bench: the target did not start\n");
        return 1;
    }
    const std::string pid = std::to_string(target.pid());
    const Tool tools[] = {
        { "zorcorpse stacks", { ZORCORPSE_PATH, "stacks" } },
        { "zorcorpse stacks --no-source", { ZORCORPSE_PATH, "stacks", "--no-source" } },
        { "eu-stack -p", { "/usr/bin/eu-stack", "-p" } },
        { "eu-stack -s -i -p (source lines)", { "/usr/bin/eu-stack", "-s", "-i", "-p" } },
        { "gdb -batch -ex 'thread apply all bt' -p", { "/usr/bin/gdb", "-batch", "-nx", "-ex", "thread apply all bt", "-p" } },
    };
    std::printf("%d threads %d calls deep, median of %d runs\n", threads + 2, depth, runs);
    std::printf("%-42s %14s %14s %10s\n", "tool", "pause (ms)", "wall (ms)", "lines");
    for (const Tool& tool : tools) {
        std::vector<double> pauses, walls;
        size_t lines = 0;
        for (int run = 0; run < runs; ++run) {
            target.command("gap"); // starts a fresh measurement
            std::vector<std::string> arguments(tool.command.begin() + 1, tool.command.end());
            arguments.push_back(pid);
            MonotonicTime start = MonotonicTime::now();
            ProgramRun result = ProgramRun::of(tool.command[0], arguments);
            walls.push_back((MonotonicTime::now() - start) * 1e3);
            std::string gap = target.command("gap");
            pauses.push_back(std::strtod(gap.c_str() + std::min<size_t>(gap.size(), 4), nullptr) / 1e6);
            lines = static_cast<size_t>(std::count(result.out.begin(), result.out.end(), '\n'));
            if (!result.exited || result.status != 0)
                std::fprintf(stderr, "zor-stacks-bench: %s failed: %s\n", tool.name, result.err.c_str());
        }
        std::printf("%-42s %14.2f %14.1f %10zu\n", tool.name, median(pauses), median(walls), lines);
    }
    return 0;
}
