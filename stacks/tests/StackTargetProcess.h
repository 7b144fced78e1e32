// A zor-stacks-test-target that a test starts, waits for until every thread has said its name and is asleep in the
// call it stays in, and ends.
#pragma once

#include "SpawnedTarget.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ZorStacksTest {

class StackTargetProcess : public Zor::Testing::SpawnedTarget {
public:
    explicit StackTargetProcess(const std::vector<std::string>& arguments = {}, const std::string& program = {});

    // Thread name to thread id, as the target wrote them ("thread NAME TID").
    const std::map<std::string, uint64_t>& threads() const { return m_threads; }

    static std::string defaultProgram();

private:
    std::map<std::string, uint64_t> m_threads;
};

// The line numbers of the "call:NAME" markers of the target's sources.
std::map<std::string, uint32_t> callLines();

} // namespace ZorStacksTest
