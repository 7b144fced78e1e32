// The line table decoders against each installed interpreter's own answer: for every instruction of every
// function of a few standard modules, the line the decoder of that version gives must be the one the interpreter
// gives (co_lines from 3.10, the line starts before).
#include "PythonTarget.h"

#include "pystacks/LineTables.h"

#include "ProgramRun.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace Zor::PythonStacks;

namespace ZorPythonStacksTest {

namespace {

// Takes two hex digits a byte, so "0a1f" gives 0x0a and 0x1f. A lone "-" stands for an empty
// table: the fields are read with >>, which skips white space, so a field left blank would swallow
// the next word.
std::vector<uint8_t> bytesOf(const std::string& hex)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; hex != "-" && i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

class LineTablesTest : public testing::TestWithParam<const char*> { };

TEST_P(LineTablesTest, EveryInstructionHasTheInterpretersLine)
{
    std::string interpreter = interpreterPath(GetParam());
    if (interpreter.empty())
        GTEST_SKIP() << "no Python " << GetParam() << " is installed on this machine";
    Zor::Testing::ProgramRun run = Zor::Testing::ProgramRun::of(interpreter, { pythonTargetScript("line_tables.py") });
    ASSERT_EQ(run.status, 0) << run.err;
    // The minor version is asked of the interpreter itself because the label can be "system",
    // which names no version.
    Zor::Testing::ProgramRun version
        = Zor::Testing::ProgramRun::of(interpreter, { "-c", "import sys; print(sys.version_info[1])" });
    int minor = std::stoi(version.out);
    auto decoder = minor <= 9 ? LineTables::lineFromLnotab
        : minor == 10         ? LineTables::lineFromLinetable
                              : LineTables::lineFromLocations;

    std::istringstream lines(run.out);
    // A "code" record sets the table and first line, and every instruction record after it is
    // decoded against them until the next "code" record.
    std::vector<uint8_t> table;
    int64_t firstLine = 0;
    size_t codes = 0, instructions = 0, mismatches = 0;
    for (std::string kind; lines >> kind;) {
        if (kind == "code") {
            std::string hex;
            lines >> firstLine >> hex;
            table = bytesOf(hex);
            ++codes;
            continue;
        }
        int64_t offset = 0;
        uint32_t expected = 0;
        lines >> offset >> expected;
        ++instructions;
        // An instruction without a line counts as 0 on our side, so it matches only where the
        // script printed 0.
        uint32_t line = decoder(table, firstLine, offset).value_or(0);
        // Each mismatch is counted, but only the first ten are printed.
        if (line != expected && ++mismatches <= 10)
            ADD_FAILURE() << "the code at first line " << firstLine << ", offset " << offset << ": line " << line
                          << ", the interpreter's " << expected;
    }
    // Without these floors, a script that printed nothing would pass with zero mismatches.
    EXPECT_GT(codes, 100u);
    EXPECT_GT(instructions, 1000u);
    EXPECT_EQ(mismatches, 0u) << "of " << instructions << " instructions";
}

INSTANTIATE_TEST_SUITE_P(Interpreters, LineTablesTest, testing::ValuesIn(everyInterpreter), interpreterName);

} // namespace

} // namespace ZorPythonStacksTest
