// What resolving a name in a snapshot costs: Snapshot::symbol on a fresh snapshot for a name the C library
// exports and for one found nowhere (which walks every image), a name asked again, and beside them dlsym of the
// same names in this process, which reads its own tables in place. The same on a python3 that has loaded
// extension modules, for a program of many images, and every name that the system python3's C, maths and C++
// libraries and the program itself define, some twelve thousand, asked of one fresh snapshot as one command asks
// them. Then the worst a hostile target can make a look-up cost: one image whose hash chain never ends, and a
// chain of such images that spends a name's whole budget.
#include "HostileElfImage.h"
#include "PythonOfManyNames.h"
#include "StartedPython.h"

#include "corpse/CorpseProcess.h"
#include "corpse/CorpseSnapshot.h"
#include "corpse/ElfImage.h"
#include "corpse/ElfImageList.h"
#include "corpse/Symbol.h"
#include "corpse/SymbolLimits.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <dlfcn.h>
#include <link.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using Zor::Corpse::Address;
using Zor::Corpse::Memory;
using Zor::Corpse::Process;
using Zor::Corpse::ReadBudget;
using Zor::Corpse::Snapshot;
using Zor::Corpse::Symbol;
namespace SymbolLimits = Zor::Corpse::SymbolLimits;

namespace {

constexpr const char* foundName = "tolower";
constexpr const char* missingName = "zorBenchmarkNoSuchSymbolAnywhere";
// A snapshot takes milliseconds to make, untimed, so a look-up on a fresh one runs a fixed number of times.
constexpr benchmark::IterationCount freshSnapshotRounds = 200;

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

// One snapshot, a Symbol made afresh each time: the walk alone, without the pauses above, over the pages the
// snapshot has kept since the first.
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

// A name asked again of the same snapshot: the snapshot's cache answers.
void cachedSymbol(benchmark::State& state, RefPtr<Process> process, const char* name, bool expectFound)
{
    auto snapshot = std::make_unique<Snapshot>(process);
    if (!snapshot->isValid() || static_cast<bool>(snapshot->symbol(name)) != expectFound) {
        state.SkipWithError("the look-up gave the wrong answer");
        return;
    }
    for (auto _ : state) {
        Address address = snapshot->symbol(name);
        benchmark::DoNotOptimize(address);
    }
}

// Every name asked of a fresh snapshot, as one zorcorpse symbol command asks them; making the snapshot is
// timed too. Each must answer: a give-up fails the run.
void everyName(benchmark::State& state, RefPtr<Process> process, const PythonOfManyNames* python)
{
    for (auto _ : state) {
        Snapshot snapshot(process);
        if (!snapshot.isValid()) {
            state.SkipWithError("no snapshot");
            return;
        }
        for (const PythonOfManyNames::Name& name : python->names()) {
            if (snapshot.symbolAnswer(name.name.c_str()).kind == Zor::Corpse::SymbolAnswer::Kind::GaveUp) {
                state.SkipWithError("a look-up gave up");
                return;
            }
        }
    }
    state.counters["names"] = static_cast<double>(python->names().size());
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

// One image whose chain keeps the walk going until the image has spent its whole share.
void hostileImage(benchmark::State& state, Snapshot* snapshot, const HostileElfImage* image)
{
    for (auto _ : state) {
        ReadBudget budget { SymbolLimits::readBudgetPagesPerImage };
        Zor::Corpse::BudgetedMemory<Memory> memory(snapshot->memory(), budget);
        auto found = Zor::Corpse::ElfImage<Memory>(memory, image->loadBias(), image->dynamicSection()).lookUp("target");
        if (found || !budget.ranOut) {
            state.SkipWithError("the image did not spend its share");
            return;
        }
    }
}

// An r_debug record and a link_map chain in which every image is the same hostile one.
class HostileChain {
public:
    HostileChain(const HostileElfImage& image, size_t length)
        : m_maps(length)
    {
        for (size_t i = 0; i < length; ++i) {
            m_maps[i].l_addr = image.loadBias().value();
            m_maps[i].l_ld = reinterpret_cast<ElfW(Dyn)*>(image.dynamicSection().value());
            m_maps[i].l_next = i + 1 < length ? &m_maps[i + 1] : nullptr;
        }
        m_record.r_version = 1;
        m_record.r_map = m_maps.data();
    }
    Address rDebug() const { return Address(reinterpret_cast<uintptr_t>(&m_record)); }

private:
    std::vector<link_map> m_maps;
    r_debug m_record {};
};

// A look-up over more hostile images than a name's budget pays for: the most one name can cost.
void hostileChain(benchmark::State& state, Snapshot* snapshot, const HostileChain* chain)
{
    for (auto _ : state) {
        ReadBudget budget { SymbolLimits::readBudgetPages };
        Address found = Zor::Corpse::ElfImageList<Memory>(snapshot->memory(), budget).lookUp(chain->rDebug(), "target");
        if (found || !budget.ranOut) {
            state.SkipWithError("the walk did not spend the whole budget");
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
    // Laid out before the snapshot, which copies them.
    HostileElfImage looping(HostileElfImage::Kind::LoopingSysv, "target", 2 * 4096);
    HostileElfImage endless(HostileElfImage::Kind::EndlessGnu, "target", 1u << 16);
    constexpr size_t imagesPastTheBudget = SymbolLimits::readBudgetPages / SymbolLimits::readBudgetPagesPerImage + 8;
    HostileChain chain(endless, imagesPastTheBudget);
    Snapshot snapshot(process);
    if (!snapshot.isValid())
        return 1;

    benchmark::RegisterBenchmark("Snapshot::symbol/found in libc", snapshotSymbol, process, foundName, true)->Iterations(freshSnapshotRounds)->UseRealTime();
    benchmark::RegisterBenchmark("Snapshot::symbol/found nowhere", snapshotSymbol, process, missingName, false)->Iterations(freshSnapshotRounds)->UseRealTime();
    benchmark::RegisterBenchmark("Symbol walk/found in libc", symbolWalk, &snapshot, foundName, true)->UseRealTime();
    benchmark::RegisterBenchmark("Symbol walk/found nowhere", symbolWalk, &snapshot, missingName, false)->UseRealTime();
    benchmark::RegisterBenchmark("Snapshot::symbol/asked again, found", cachedSymbol, process, foundName, true);
    benchmark::RegisterBenchmark("Snapshot::symbol/asked again, found nowhere", cachedSymbol, process, missingName, false);
    benchmark::RegisterBenchmark("dlsym/found in libc", dynamicLinkerLookUp, foundName, true);
    benchmark::RegisterBenchmark("dlsym/found nowhere", dynamicLinkerLookUp, missingName, false);
    benchmark::RegisterBenchmark("Hostile image/SysV chain that loops", hostileImage, &snapshot, &looping)->UseRealTime();
    benchmark::RegisterBenchmark("Hostile image/GNU chain without end", hostileImage, &snapshot, &endless)->UseRealTime();
    benchmark::RegisterBenchmark("Hostile chain/whole budget spent", hostileChain, &snapshot, &chain)->UseRealTime();

    StartedPython python;
    RefPtr<Process> pythonProcess = Process::create(python.pid());
    std::unique_ptr<Snapshot> pythonSnapshot;
    if (python.isReady() && pythonProcess->attach())
        pythonSnapshot = std::make_unique<Snapshot>(pythonProcess);
    if (pythonSnapshot && pythonSnapshot->isValid()) {
        benchmark::AddCustomContext("python3 mapped files", std::to_string(python.mappedObjectCount()));
        benchmark::RegisterBenchmark("python3/Snapshot::symbol/found in libc", snapshotSymbol, pythonProcess, foundName, true)->Iterations(freshSnapshotRounds)->UseRealTime();
        benchmark::RegisterBenchmark("python3/Snapshot::symbol/found nowhere", snapshotSymbol, pythonProcess, missingName, false)->Iterations(freshSnapshotRounds)->UseRealTime();
        benchmark::RegisterBenchmark("python3/Symbol walk/found nowhere", symbolWalk, pythonSnapshot.get(), missingName, false)->UseRealTime();
        benchmark::RegisterBenchmark("python3/Snapshot::symbol/asked again", cachedSymbol, pythonProcess, missingName, false);
    } else {
        std::fprintf(stderr, "python3 with its modules could not be started and snapshotted: its figures are left out\n");
    }

    PythonOfManyNames manyNames;
    RefPtr<Process> manyNamesProcess = manyNames.isReady() ? Process::create(manyNames.pid()) : nullptr;
    if (manyNamesProcess && manyNamesProcess->attach()) {
        benchmark::AddCustomContext("system python3 mapped files", std::to_string(manyNames.mappedObjectCount()));
        benchmark::RegisterBenchmark("system python3/every name, fresh snapshot", everyName, manyNamesProcess, &manyNames)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
    } else {
        std::fprintf(stderr, "%s could not be asked its names: that figure is left out\n", PythonOfManyNames::python);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
