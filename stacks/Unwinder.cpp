#include "stacks/Unwinder.h"

#include "stacks/FrameDescriber.h"
#include "stacks/UnwindSession.h"

#include "corpse/CorpseSnapshot.h"

namespace Zor::Stacks {

Unwinder::Unwinder(Corpse::Snapshot& snapshot, UnwindOptions options)
    : m_snapshot(snapshot)
    , m_options(options)
{
    if (snapshot.isValid())
        m_session = std::make_unique<UnwindSession>(snapshot, options);
}

Unwinder::~Unwinder() = default;

ThreadStack Unwinder::unwind(const Corpse::Thread& thread)
{
    ThreadStack stack;
    stack.threadId = thread.id();
    stack.name = thread.name();
    stack.state = thread.runStateDescription();
    if (!m_session) {
        stack.end = StackEnd::NoRegisters;
        return stack;
    }
    m_session->walk(stack);
    if (!m_session->dwfl())
        return stack;
    if (!m_describer)
        m_describer = std::make_unique<FrameDescriber>(m_session->dwfl(), m_options.sourceLines);
    for (Frame& frame : stack.frames) {
        m_describer->describe(frame);
        if (frame.hasModule)
            frame.module.passedOver = m_session->passedOver(frame.pc);
    }
    return stack;
}

std::vector<ThreadStack> Unwinder::unwindAll()
{
    std::vector<ThreadStack> stacks;
    if (!m_snapshot.isValid())
        return stacks;
    Vector<Corpse::Thread>& threads = m_snapshot.threads();
    stacks.reserve(threads.size());
    for (const Corpse::Thread& thread : threads)
        stacks.push_back(unwind(thread));
    return stacks;
}

} // namespace Zor::Stacks
