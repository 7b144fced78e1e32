// What reading a corpse through Memory costs: a request that a cached region serves, requests that make a new
// region of one and of sixteen pages, and beside them a plain pread of the same bytes, which is the least any
// copy of the frozen pages can cost.
#include "corpse/CorpseMemory.h"
#include "corpse/CorpseProcess.h"
#include "corpse/CorpseSnapshot.h"

#include <benchmark/benchmark.h>
#include <kiv/HashMap.h>
#include <kiv/SafeStrerror.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

using Zor::Corpse::Address;
using Zor::Corpse::Memory;
using Zor::Corpse::Process;
using Zor::Corpse::Snapshot;

namespace {

constexpr size_t arenaPageCount = 16;

// Pages of this process with contents of their own, made before the snapshot so that the corpse holds them.
class BenchmarkArena {
public:
    BenchmarkArena()
        : m_size(arenaPageCount * Memory::pageSize())
    {
        void* pages = mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED)
            return;
        m_pages = static_cast<uint8_t*>(pages);
        for (size_t i = 0; i < m_size; ++i)
            m_pages[i] = static_cast<uint8_t>(i * 131 + 7);
    }
    ~BenchmarkArena()
    {
        if (m_pages)
            munmap(m_pages, m_size);
    }
    BenchmarkArena(const BenchmarkArena&) = delete;
    BenchmarkArena& operator=(const BenchmarkArena&) = delete;

    bool isValid() const { return m_pages; }
    Address address() const { return Address(reinterpret_cast<uintptr_t>(m_pages)); }

private:
    size_t m_size;
    uint8_t* m_pages { nullptr };
};

// The file that holds the bytes the snapshot froze, for the plain read to compare with.
class MemoryFile {
public:
    explicit MemoryFile(const char* path)
        : m_descriptor(open(path, O_RDONLY | O_CLOEXEC))
    {
    }
    ~MemoryFile()
    {
        if (m_descriptor >= 0)
            close(m_descriptor);
    }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    int descriptor() const { return m_descriptor; }

private:
    int m_descriptor;
};

void mapCachedRegion(benchmark::State& state, Memory& memory, Address address)
{
    // The held handle keeps the region in the table, so every request below is served from it.
    auto held = memory.ptr<uint64_t>(address);
    if (!held) {
        state.SkipWithError("the page does not map");
        return;
    }
    for (auto _ : state) {
        auto word = memory.ptr<uint64_t>(address);
        benchmark::DoNotOptimize(*word);
    }
}

void hashLookUp(benchmark::State& state, Address address)
{
    HashMap<Address, unsigned> table;
    table.add(address, 1u);
    for (auto _ : state) {
        auto position = table.find(address);
        benchmark::DoNotOptimize(position->value);
    }
}

void mapNewRegion(benchmark::State& state, Memory& memory, Address address, size_t pageCount)
{
    const size_t byteCount = pageCount * Memory::pageSize();
    for (auto _ : state) {
        // No other handle lives, so each request makes a region and its release unmaps it.
        auto bytes = memory.span<uint8_t>(address, byteCount);
        if (!bytes.isValid()) {
            state.SkipWithError("the range does not map");
            return;
        }
        benchmark::DoNotOptimize(bytes.back());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * byteCount));
}

void readPlainly(benchmark::State& state, int descriptor, Address address, size_t pageCount)
{
    const size_t byteCount = pageCount * Memory::pageSize();
    std::vector<uint8_t> buffer(byteCount);
    for (auto _ : state) {
        if (pread(descriptor, buffer.data(), byteCount, static_cast<off_t>(address.value())) != static_cast<ssize_t>(byteCount)) {
            state.SkipWithError("pread failed");
            return;
        }
        benchmark::DoNotOptimize(buffer.back());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * byteCount));
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    BenchmarkArena arena;
    if (!arena.isValid()) {
        std::fprintf(stderr, "could not map the benchmark's pages\n");
        return 1;
    }
    RefPtr<Process> process = Process::create(getpid());
    if (!process->attach())
        return 1;
    Snapshot snapshot(process);
    if (!snapshot.isValid())
        return 1;
    Memory& memory = snapshot.memory();
    MemoryFile memoryFile("/proc/self/mem");
    if (memoryFile.descriptor() < 0) {
        std::fprintf(stderr, "could not open /proc/self/mem: %s\n", safeStrerror(errno).data());
        return 1;
    }

    const Address address = arena.address();
    benchmark::RegisterBenchmark("Memory::map/cached region", mapCachedRegion, std::ref(memory), address);
    benchmark::RegisterBenchmark("HashMap<Address>::find", hashLookUp, address);
    for (size_t pageCount : { size_t(1), arenaPageCount }) {
        std::string pages = std::to_string(pageCount) + (pageCount == 1 ? " page" : " pages");
        benchmark::RegisterBenchmark(("Memory::map/new region/" + pages).c_str(), mapNewRegion, std::ref(memory), address, pageCount);
        benchmark::RegisterBenchmark(("pread/" + pages).c_str(), readPlainly, memoryFile.descriptor(), address, pageCount);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
