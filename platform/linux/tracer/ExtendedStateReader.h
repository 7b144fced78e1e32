// Reads the XSAVE area of stopped threads (floating-point and vector registers) into room made, and touched, before
// the freeze: memory allocated per thread while the threads are held would fault its pages in there, at five times
// the cost of the read itself.
#pragma once

#include "CorpseRecords.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace Zor::Linux {

class ExtendedStateReader {
public:
    // Room for this many threads; any more are read into memory of their own.
    explicit ExtendedStateReader(size_t threads);

    // One call for a stopped thread; nothing is kept of a thread the kernel gives no area for. What it read stays
    // where the answer says until takeAll.
    std::span<const uint8_t> read(pid_t tid);
    // What was read of each thread, in the order read, once they all run on.
    std::vector<std::pair<pid_t, std::vector<uint8_t>>> takeAll();
    // The same, each into the record of its thread.
    void giveTo(std::vector<CorpseThread>&);

private:
    struct Area {
        pid_t tid { 0 };
        size_t offset { 0 };
        size_t size { 0 };
        bool inRoom { true }; // else the next of m_overflow
    };

    size_t m_capacity; // every state component the processor has, whichever the kernel enabled
    std::vector<uint8_t> m_room;
    size_t m_used { 0 };
    std::vector<Area> m_areas;
    std::vector<std::vector<uint8_t>> m_overflow; // beyond the room, in the order of their areas
};

} // namespace Zor::Linux
