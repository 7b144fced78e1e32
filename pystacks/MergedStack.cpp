#include "pystacks/MergedStack.h"

#include <string_view>

namespace Zor::PythonStacks {

bool isEvaluationLoop(const Stacks::Frame& frame)
{
    // The loop is one function in every version; the compiler may split its cold part off as "NAME.cold".
    constexpr std::string_view loop = "_PyEval_EvalFrameDefault";
    std::string_view function = frame.function;
    return function.starts_with(loop) && (function.size() == loop.size() || function[loop.size()] == '.');
}

MergedStack mergeStacks(const Stacks::ThreadStack& native, const PythonThread* python)
{
    MergedStack merged;
    size_t next = 0; // the first Python frame not yet placed
    uint32_t evaluationCall = 0;
    for (const Stacks::Frame& frame : native.frames) {
        if (python && isEvaluationLoop(frame)) {
            for (; next < python->frames.size() && python->frames[next].evaluationCall == evaluationCall; ++next)
                merged.frames.push_back({ MergedFrame::Kind::Python, nullptr, &python->frames[next] });
            ++evaluationCall;
        }
        merged.frames.push_back({ MergedFrame::Kind::Native, &frame, nullptr });
    }
    merged.firstUnplaced = merged.frames.size();
    for (; python && next < python->frames.size(); ++next)
        merged.frames.push_back({ MergedFrame::Kind::Python, nullptr, &python->frames[next] });
    return merged;
}

} // namespace Zor::PythonStacks
