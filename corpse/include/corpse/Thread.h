#pragma once

#include "corpse/Address.h"
#include "corpse/Region.h"

#include <kiv/Vector.h>

#include <cstdint>
#include <string>

namespace Zor::Corpse {

class Snapshot;

// One thread of a snapshot's corpse, as the kernel described it. What the kernel could not say stays 0 or empty.
class Thread {
public:
    // Every thread of the snapshot's corpse, in the kernel's order; each problem is reported once and leaves less
    // to read, never an error. Every thread right taken is given back.
    static Vector<Thread> collect(const Snapshot&);

    uint64_t id() const { return m_id; }
    const std::string& name() const { return m_name; }
    int32_t runState() const { return m_runState; }
    int32_t suspendCount() const { return m_suspendCount; }
    // CPU times in microseconds.
    int64_t userTime() const { return m_userTime; }
    int64_t systemTime() const { return m_systemTime; }
    Address stackPointer() const { return m_stackPointer; }
    const Region& stackRegion() const { return m_stackRegion; }
    bool hasStack() const { return m_stackRegion.size(); }
    // Never null; "unknown" for a state outside the kernel's five.
    const char* runStateDescription() const;

private:
    void readInfo(mach_port_t thread);

    uint64_t m_id { 0 };
    std::string m_name;
    int32_t m_runState { 0 };
    int32_t m_suspendCount { 0 };
    int64_t m_userTime { 0 };
    int64_t m_systemTime { 0 };
    Address m_stackPointer;
    Region m_stackRegion;
};

} // namespace Zor::Corpse
