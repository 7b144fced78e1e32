/*
 * Turns the target's printed lines and the markers in its sources into two maps, from which tests
 * take a thread's id and the line a frame should report.
 */
#include "StackTargetProcess.h"

#include <cstdlib>
#include <fstream>

namespace ZorStacksTest {

std::string StackTargetProcess::defaultProgram()
{
    return ZOR_STACKS_TEST_TARGET_PATH;
}

StackTargetProcess::StackTargetProcess(const std::vector<std::string>& arguments, const std::string& program)
    : SpawnedTarget(program.empty() ? defaultProgram() : program, arguments, Ready::EveryThreadSleeps)
{
    for (const std::vector<std::string>& words : lines()) {
        // Lines of any other shape are skipped.
        if (words.size() == 3 && words[0] == "thread")
            m_threads[words[1]] = std::strtoull(words[2].c_str(), nullptr, 10);
    }
}

std::map<std::string, uint32_t> callLines()
{
    std::map<std::string, uint32_t> lines;
    for (const char* source : { "StackTarget.c", "NoFramePointerChain.c", "NoUnwindTablesChain.c" }) {
        std::ifstream file(std::string(ZOR_STACKS_TEST_TARGET_SOURCES) + "/" + source);
        std::string line;
        for (uint32_t number = 1; std::getline(file, line); ++number) {
            size_t marker = line.find("call:");
            if (marker == std::string::npos)
                continue;
            size_t end = line.find(' ', marker);
            // With "call:" at 10 and the next space at 20, the name is the 5 characters from 15;
            // with no space, end is npos and substr stops at the line's end. A name marked twice
            // keeps its last line.
            lines[line.substr(marker + 5, end - marker - 5)] = number;
        }
    }
    return lines;
}

} // namespace ZorStacksTest
