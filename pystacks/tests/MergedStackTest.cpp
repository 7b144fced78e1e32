// Where the merge puts Python frames when the native stack does not hold every evaluation loop they ran in: one
// row a shape a real thread could show.
#include "pystacks/MergedStack.h"

#include <gtest/gtest.h>

using namespace Zor::PythonStacks;

namespace {

struct MergeCase {
    const char* shape;
    std::vector<const char*> native;     // native functions, innermost first
    std::vector<uint32_t> pythonCalls;   // each Python frame's evaluation call, innermost first
    std::string expected;                // "N" for a native frame, "P" for a Python one, "|" where the unplaced begin
};

const MergeCase cases[] = {
    { "every loop on the stack", { "sleep", "_PyEval_EvalFrameDefault", "call", "_PyEval_EvalFrameDefault", "main" },
        { 0, 0, 1 }, "NPPNNPNN" },
    { "the loop's cold part", { "sleep", "_PyEval_EvalFrameDefault.cold", "main" }, { 0 }, "NPNN" },
    { "a native stack cut before the outer loop", { "sleep", "_PyEval_EvalFrameDefault", "call" }, { 0, 1, 1 },
        "NPNN|PP" },
    { "no loop named (a stripped interpreter)", { "??", "??" }, { 0, 1 }, "NN|PP" },
    { "a loop that runs no Python frame now", { "sleep", "_PyEval_EvalFrameDefault", "_PyEval_EvalFrameDefault" },
        { 1 }, "NNPN" },
    { "a function named like the loop", { "_PyEval_EvalFrameDefaultish", "_PyEval_EvalFrameDefault" }, { 0 }, "NPN" },
    { "no Python thread", { "sleep", "_PyEval_EvalFrameDefault" }, {}, "NN" },
};

class MergedStackTest : public testing::TestWithParam<MergeCase> { };

TEST_P(MergedStackTest, PythonFramesStandInsideTheirLoop)
{
    const MergeCase& shape = GetParam();
    Zor::Stacks::ThreadStack native;
    for (const char* function : shape.native) {
        Zor::Stacks::Frame frame;
        frame.function = function;
        native.frames.push_back(frame);
    }
    PythonThread python;
    for (uint32_t call : shape.pythonCalls)
        python.frames.push_back({ "f", "f.py", 1, call });
    std::vector<const PythonThread*> threads;
    if (!shape.pythonCalls.empty())
        threads.push_back(&python);

    MergedStack merged = mergeStacks(native, threads);
    std::string kinds;
    for (size_t i = 0; i < merged.frames.size(); ++i) {
        if (i == merged.firstUnplaced)
            kinds += '|';
        kinds += merged.frames[i].kind == MergedFrame::Kind::Native ? 'N' : 'P';
    }
    EXPECT_EQ(kinds, shape.expected);
}

INSTANTIATE_TEST_SUITE_P(Shapes, MergedStackTest, testing::ValuesIn(cases),
    [](const testing::TestParamInfo<MergeCase>& shape) { return "Case" + std::to_string(shape.index); });

} // namespace
