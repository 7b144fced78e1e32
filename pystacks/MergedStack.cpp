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

MergedStack mergeStacks(const Stacks::ThreadStack& native, const std::vector<const PythonThread*>& python)
{
    // Every Python frame in order, each with the call of the evaluation loop it runs in counted across the
    // threads: the outer thread's calls come after every call the inner one's frames run in.
    std::vector<std::pair<const PythonFrame*, uint64_t>> frames;
    uint64_t callsBefore = 0;
    for (const PythonThread* thread : python) {
        for (const PythonFrame& frame : thread->frames)
            frames.emplace_back(&frame, callsBefore + frame.evaluationCall);
        if (!thread->frames.empty())
            callsBefore += uint64_t(thread->frames.back().evaluationCall) + 1;
    }

    MergedStack merged;
    size_t next = 0; // the first Python frame not yet placed
    uint64_t evaluationCall = 0;
    for (const Stacks::Frame& frame : native.frames) {
        if (!frames.empty() && isEvaluationLoop(frame)) {
            for (; next < frames.size() && frames[next].second == evaluationCall; ++next)
                merged.frames.push_back({ MergedFrame::Kind::Python, nullptr, frames[next].first });
            ++evaluationCall;
        }
        merged.frames.push_back({ MergedFrame::Kind::Native, &frame, nullptr });
    }
    merged.firstUnplaced = merged.frames.size();
    for (; next < frames.size(); ++next)
        merged.frames.push_back({ MergedFrame::Kind::Python, nullptr, frames[next].first });
    return merged;
}

} // namespace Zor::PythonStacks
