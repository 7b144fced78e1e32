// The runtime's interpreters, their threads and each thread's frames, walked in the frozen memory with one
// version's layout. Every list is walked with a visited set and a cap, so a loop or a lying count ends it.
#pragma once

#include "pystacks/InterpreterLayout.h"
#include "pystacks/ObjectLayout.h"
#include "pystacks/ObjectReader.h"
#include "pystacks/PythonThread.h"
#include "pystacks/ThreadNameReader.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace Zor::PythonStacks {

class TargetMemory;

class InterpreterWalker {
public:
    // kernelThreadIds: each thread's pthread_self() (its thread pointer) to its kernel id, for versions whose thread
    // states hold only the former. objects: where thread names are read through; null where they are not read.
    // All are borrowed and must outlive this.
    InterpreterWalker(TargetMemory&, const InterpreterLayout&, const TypeObjects&,
        const std::unordered_map<uint64_t, uint64_t>& kernelThreadIds, const ObjectLayout* objects);

    // Every interpreter's threads from the runtime at address runtime; why says what ended the walk early.
    std::vector<PythonThread> threads(uint64_t runtime, std::string& why);

    static constexpr size_t maximumInterpreters = 256;
    static constexpr size_t maximumThreads = 1 << 16;
    static constexpr size_t maximumFrames = 1 << 14; // a thread's
    // Every thread's frames together: threads past it get none, so that a hostile interpreter's walk ends in a
    // time a real one's takes (50 threads 20 calls deep have about 1,200).
    static constexpr size_t maximumFramesInAll = 1 << 20;

private:
    PythonThread thread(uint64_t threadState, int64_t interpreterId, uint64_t gilHolder);
    uint64_t gilHolder(uint64_t gil);
    void readFrames(PythonThread&, uint64_t innermost);
    bool readFrame(PythonThread&, uint64_t frame, uint32_t evaluationCall);
    std::optional<uint32_t> lineOf(const CodeObject&, uint64_t code, uint64_t frame);

    TargetMemory& m_memory;
    const InterpreterLayout& m_layout;
    ObjectReader m_objects;
    const std::unordered_map<uint64_t, uint64_t>& m_kernelThreadIds;
    std::optional<ThreadNameReader> m_names;
    size_t m_framesRead { 0 };
};

} // namespace Zor::PythonStacks
