/*
 * Walks a Python process's interpreters, their thread states and each thread's frames, innermost
 * first, through a TargetMemory and the offsets of one InterpreterLayout. threads() follows the
 * two outer lists and hands each thread state to thread(), which finds its innermost frame and
 * lets readFrames() follow the back links. Differences between versions are settled by which
 * optional offsets the layout has, and in lineOf() also by the minor number. The target's links
 * may be damaged, so the walks remember the addresses they have seen and stop at fixed limits.
 * What was read up to a failure is kept, with the reason in why or in the thread's cut.
 */
#include "pystacks/InterpreterWalker.h"

#include "pystacks/HexText.h"
#include "pystacks/LineTables.h"
#include "pystacks/TargetMemory.h"

#include <unordered_set>

namespace Zor::PythonStacks {

namespace {

// From 3.12 each call of the evaluation loop links a frame of its own, owned by the C stack, outside the frames it
// runs.
constexpr uint8_t frameOwnedByCStack = 3;

} // namespace

InterpreterWalker::InterpreterWalker(TargetMemory& memory, const InterpreterLayout& layout, const TypeObjects& types,
    const std::unordered_map<uint64_t, uint64_t>& kernelThreadIds, const ObjectLayout* objects)
    : m_memory(memory)
    , m_layout(layout)
    , m_objects(memory, layout, types)
    , m_kernelThreadIds(kernelThreadIds)
{
    // Without an object layout m_names stays empty and threads go unnamed.
    if (objects)
        m_names.emplace(memory, layout, *objects, m_objects);
}

uint64_t InterpreterWalker::gilHolder(uint64_t gil)
{
    auto locked = m_memory.value<int32_t>(gil + m_layout.gilLocked);
    // The result is a thread state's address, or 0 when the lock is free or cannot be read. No
    // thread state has address 0, so 0 matches none.
    auto holder = m_memory.word(gil + m_layout.gilHolder);
    // The last holder stays written once the lock is let go.
    return locked && *locked && holder ? *holder : 0;
}

// Writes why only when the walk ends early; the threads found until then are returned all the
// same.
std::vector<PythonThread> InterpreterWalker::threads(uint64_t runtime, std::string& why)
{
    std::vector<PythonThread> threads;
    uint64_t runtimeHolder = m_layout.runtimeGil ? gilHolder(runtime + *m_layout.runtimeGil) : 0;
    auto interpreter = m_memory.word(runtime + m_layout.runtimeInterpretersHead);
    if (!interpreter) {
        why = "the runtime's list of interpreters cannot be read";
        return threads;
    }
    std::unordered_set<uint64_t> seenInterpreters;
    std::unordered_set<uint64_t> seenThreads;
    while (*interpreter) {
        // The limit is tested before the insertion, and an address that was already in the set
        // means the list has come back on itself.
        if (seenInterpreters.size() >= maximumInterpreters || !seenInterpreters.insert(*interpreter).second) {
            why = "the list of interpreters loops or runs past " + std::to_string(maximumInterpreters);
            return threads;
        }
        auto id = m_memory.value<int64_t>(*interpreter + m_layout.interpreterId);
        auto threadState = m_memory.word(*interpreter + m_layout.interpreterThreadsHead);
        auto next = m_memory.word(*interpreter + m_layout.interpreterNext);
        // A zero is a valid answer for each of the three, such as the end of a list; only a failed
        // read stops the walk.
        if (!id || !threadState || !next) {
            why = "the interpreter at " + hexText(*interpreter) + " cannot be read";
            return threads;
        }
        uint64_t holder = runtimeHolder;
        if (m_layout.interpreterGil) {
            auto gil = m_memory.word(*interpreter + *m_layout.interpreterGil);
            // With a GIL for each interpreter the holder is worked out anew each time. A null or
            // unreadable pointer counts as no holder and does not end the walk.
            holder = gil && *gil ? gilHolder(*gil) : 0;
        }
        while (*threadState) {
            // The set is shared by all interpreters, so a thread state that appears under two of
            // them also counts as a loop.
            if (seenThreads.size() >= maximumThreads || !seenThreads.insert(*threadState).second) {
                why = "the threads of interpreter " + std::to_string(*id) + " loop or run past "
                    + std::to_string(maximumThreads);
                return threads;
            }
            uint64_t current = *threadState;
            // The link is read before the thread itself. If that fails, this thread is left out,
            // since its memory is not readable as a thread state.
            threadState = m_memory.word(current + m_layout.threadNext);
            if (!threadState) {
                why = "the thread state at " + hexText(current) + " cannot be read";
                return threads;
            }
            threads.push_back(thread(current, *id, holder));
        }
        interpreter = next;
    }
    return threads;
}

PythonThread InterpreterWalker::thread(uint64_t threadState, int64_t interpreterId, uint64_t gilHolder)
{
    PythonThread thread;
    thread.threadState = threadState;
    thread.interpreterId = interpreterId;
    thread.holdsGil = gilHolder == threadState;
    // Without the kernel's id in the thread state, the pthread value is looked up in the map the
    // caller gave. An id that cannot be found is 0, and the frames are read regardless.
    if (m_layout.threadNativeId) {
        thread.threadId = m_memory.word(threadState + *m_layout.threadNativeId).value_or(0);
    } else if (auto self = m_memory.word(threadState + m_layout.threadId)) {
        auto found = m_kernelThreadIds.find(*self);
        thread.threadId = found == m_kernelThreadIds.end() ? 0 : found->second;
    }

    std::optional<uint64_t> innermost;
    if (m_layout.threadFrame) {
        innermost = m_memory.word(threadState + *m_layout.threadFrame);
    } else if (m_layout.threadCFrame && m_layout.cframeCurrentFrame) {
        auto cframe = m_memory.word(threadState + *m_layout.threadCFrame);
        // Two cases look alike here: an unreadable cframe leaves innermost empty and cuts the
        // thread, while a null one gives frame 0, a thread that simply has no frames.
        innermost = cframe && *cframe ? m_memory.word(*cframe + *m_layout.cframeCurrentFrame) : cframe;
    }
    if (!innermost) {
        thread.cut = "the innermost frame of thread state " + hexText(threadState) + " cannot be read";
        return thread;
    }
    readFrames(thread, *innermost);
    return thread;
}

void InterpreterWalker::readFrames(PythonThread& thread, uint64_t innermost)
{
    std::unordered_set<uint64_t> seen;
    // Counts outwards from 0, so frames with the same number ran in the same call of the
    // evaluation loop. In 3.13, frames A, B, one owned by the C stack, then C give A and B 0 and C
    // 1.
    uint32_t evaluationCall = 0;
    for (uint64_t frame = innermost; frame;) {
        if (!seen.insert(frame).second) {
            thread.cut = "the frames loop at " + hexText(frame);
            return;
        }
        // The frame is already in the set, so exactly maximumFrames frames pass before the next
        // one is cut.
        if (seen.size() > maximumFrames) {
            thread.cut = "stopped at the frame limit (" + std::to_string(maximumFrames) + " frames)";
            return;
        }
        // This count is a member and runs on from thread to thread, so many deep stacks together
        // are bounded as well.
        if (++m_framesRead > maximumFramesInAll) {
            thread.cut = "stopped at the limit of frames for all threads (" + std::to_string(maximumFramesInAll) + ")";
            return;
        }
        std::optional<uint8_t> owner;
        if (m_layout.frameOwner)
            owner = m_memory.value<uint8_t>(frame + *m_layout.frameOwner);
        auto back = m_memory.word(frame + m_layout.frameBack);
        // An owner that cannot be read is a failure only where the layout has one; without it the
        // frame could be mistaken for the C stack's.
        if (!back || (m_layout.frameOwner && !owner)) {
            thread.cut = "the frame at " + hexText(frame) + " cannot be read";
            return;
        }
        if (m_layout.frameOwner && !m_layout.frameIsEntry && *owner == frameOwnedByCStack) {
            // The frame an evaluation loop's call opens with: the frames inside it were that call's.
            ++evaluationCall;
        } else {
            // readFrame() has set the reason by then, and the frames pushed before it stay.
            if (!readFrame(thread, frame, evaluationCall))
                return;
            // A thread that threading started runs everything inside its Thread's _bootstrap.
            const PythonFrame& read = thread.frames.back();
            if (m_names && read.function == "_bootstrap" && read.file.ends_with("/threading.py"))
                thread.name = m_names->nameFromBootstrap(frame).value_or("");
            if (m_layout.frameIsEntry) {
                // 3.11 marks instead the outermost frame each call of the loop runs.
                auto entry = m_memory.value<uint8_t>(frame + *m_layout.frameIsEntry);
                // The count goes up after the frame is stored, because the marked frame still
                // belongs to the inner call. A mark that cannot be read counts as not set.
                evaluationCall += entry && *entry;
            } else if (!m_layout.frameOwner) {
                // Before 3.11 each call of the loop runs one frame.
                ++evaluationCall;
            }
        }
        frame = *back;
    }
}

bool InterpreterWalker::readFrame(PythonThread& thread, uint64_t frame, uint32_t evaluationCall)
{
    auto codeAddress = m_memory.word(frame + m_layout.frameCode);
    if (!codeAddress) {
        thread.cut = "the frame at " + hexText(frame) + " cannot be read";
        return false;
    }
    std::string why;
    const CodeObject* code = m_objects.code(*codeAddress, why);
    if (!code) {
        // The reason from the code object is put behind the frame's address, so the cut tells both
        // where and why.
        thread.cut = "the frame at " + hexText(frame) + ": " + why;
        return false;
    }
    PythonFrame python;
    python.function = code->function;
    python.file = code->file;
    // 0 stands for a source line that could not be found; the frame is kept for its function and
    // file.
    python.line = lineOf(*code, *codeAddress, frame).value_or(0);
    python.evaluationCall = evaluationCall;
    thread.frames.push_back(std::move(python));
    return true;
}

std::optional<uint32_t> InterpreterWalker::lineOf(const CodeObject& code, uint64_t codeAddress, uint64_t frame)
{
    int64_t byteOffset = 0;
    if (m_layout.codeUnits) {
        // A pointer to the instruction, inside the code object; one unit before the first before it starts.
        auto instruction = m_memory.word(frame + m_layout.frameInstruction);
        if (!instruction)
            return std::nullopt;
        // The unsigned difference becomes negative through the cast. With the code at 0x1000 and
        // its units at 0xc0, an instruction at 0x10c6 gives 6 and one at 0x10be gives -2.
        byteOffset = static_cast<int64_t>(*instruction - (codeAddress + *m_layout.codeUnits));
    } else {
        // f_lasti: the instruction's offset, in bytes in 3.9, in two-byte units in 3.10; -1 before it starts.
        auto lastInstruction = m_memory.value<int32_t>(frame + m_layout.frameInstruction);
        if (!lastInstruction)
            return std::nullopt;
        // In 3.10 a value of 7 becomes byte 14, while -1 is passed on as it is and not doubled to
        // -2.
        byteOffset = m_layout.minor >= 10 && *lastInstruction >= 0 ? int64_t(*lastInstruction) * 2 : *lastInstruction;
    }
    // The line table changed its encoding in 3.10 and again in 3.11, so the minor version picks
    // the decoder; the wrong one would give plausible but false lines.
    if (m_layout.minor <= 9)
        return LineTables::lineFromLnotab(code.lineTable, code.firstLine, byteOffset);
    if (m_layout.minor == 10)
        return LineTables::lineFromLinetable(code.lineTable, code.firstLine, byteOffset);
    return LineTables::lineFromLocations(code.lineTable, code.firstLine, byteOffset);
}

} // namespace Zor::PythonStacks
