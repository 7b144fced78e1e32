// What resolving a name in a snapshot costs: Snapshot::symbol on a fresh snapshot for a name the C library
// exports and for one found nowhere (which walks every image), and beside them dlsym of the same names in this
// process, which reads its own tables in place.
#include "corpse/CorpseProcess.h"
#include "corpse/CorpseSnapshot.h"
#include "corpse/Symbol.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <dlfcn.h>
#include <memory>
#include <unistd.h>

using Zor::Corpse::Address;
using Zor::Corpse::Process;
using Zor::Corpse::Snapshot;
using Zor::Corpse::Symbol;

namespace {

constexpr const char* foundName = "tolower";
constexpr const char* missingName = "zorBenchmarkNoSuchSymbolAnywhere";

// Each iteration asks a snapshot that has never seen the name; making the snapshot is not timed.
void snapshotSymbol(benchmark::State& state, RefPtr<Process> process, const char* name, bool expectFound)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto snapshot = std::make_unique<Snapshot>(process);
        if (!snapshot->isValid()) {
            state.SkipWithError("no snapshot");
            return;
        }
        state.ResumeTiming();
        Address address = snapshot->symbol(name);
        if (static_cast<bool>(address) != expectFound) {
            state.SkipWithError("the look-up gave the wrong answer");
            return;
        }
        state.PauseTiming();
        snapshot = nullptr;
        state.ResumeTiming();
    }
}

// One snapshot, a Symbol made afresh each time: the walk alone, without the pauses above.
void symbolWalk(benchmark::State& state, Snapshot* snapshot, const char* name, bool expectFound)
{
    for (auto _ : state) {
        Symbol symbol(*snapshot, name);
        if (symbol.isValid() != expectFound) {
            state.SkipWithError("the look-up gave the wrong answer");
            return;
        }
    }
}

void dynamicLinkerLookUp(benchmark::State& state, const char* name, bool expectFound)
{
    for (auto _ : state) {
        void* address = dlsym(RTLD_DEFAULT, name);
        benchmark::DoNotOptimize(address);
        if (static_cast<bool>(address) != expectFound) {
            state.SkipWithError("dlsym gave the wrong answer");
            return;
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    RefPtr<Process> process = Process::create(getpid());
    if (!process->attach()) {
        std::fprintf(stderr, "could not attach to this process\n");
        return 1;
    }
    Snapshot snapshot(process);
    if (!snapshot.isValid())
        return 1;

    benchmark::RegisterBenchmark("Snapshot::symbol/found in libc", snapshotSymbol, process, foundName, true)->UseRealTime();
    benchmark::RegisterBenchmark("Snapshot::symbol/found nowhere", snapshotSymbol, process, missingName, false)->UseRealTime();
    benchmark::RegisterBenchmark("Symbol walk/found in libc", symbolWalk, &snapshot, foundName, true)->UseRealTime();
    benchmark::RegisterBenchmark("Symbol walk/found nowhere", symbolWalk, &snapshot, missingName, false)->UseRealTime();
    benchmark::RegisterBenchmark("dlsym/found in libc", dynamicLinkerLookUp, foundName, true);
    benchmark::RegisterBenchmark("dlsym/found nowhere", dynamicLinkerLookUp, missingName, false);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
