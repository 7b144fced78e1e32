/*
 * Turns the threads of a snapshot or a capture into named call stacks. Both constructors put their
 * origin behind one StackSource and call prepare(), which reads the perf map and opens the
 * session, so later code differs by origin only in how it finds threads. Each thread found goes
 * through unwindNamed(), where the session walks the frames first and the describer then names
 * them. An invalid snapshot gets no source and no session.
 */
#include "stacks/Unwinder.h"

#include "stacks/FrameDescriber.h"
#include "stacks/PerfMap.h"
#include "stacks/StackSource.h"
#include "stacks/UnwindSession.h"

#include "ProcessStatus.h"
#include "corpse/CorpseProcess.h"
#include "corpse/CorpseSnapshot.h"

#include <details/ThreadCapture.h>

namespace Zor::Stacks {

Unwinder::Unwinder(Corpse::Snapshot& snapshot, UnwindOptions options)
    : m_snapshot(&snapshot)
    , m_options(options)
    , m_perfMap(std::make_unique<PerfMap>())
{
    if (snapshot.isValid()) {
        m_source = std::make_unique<StackSource>(snapshot);
        prepare();
    }
}

Unwinder::Unwinder(const Corpse::ThreadCapture& capture, UnwindOptions options)
    : m_capture(&capture)
    , m_source(std::make_unique<StackSource>(capture))
    , m_options(options)
    , m_perfMap(std::make_unique<PerfMap>())
{
    prepare();
}

void Unwinder::prepare()
{
    // First, as the runtime goes on appending to the map: the lines written since the snapshot name code made
    // since, which may stand where the snapshot's code was. The map is named with the process's pid as it sees
    // itself, in its PID namespace, and found in its own file system, which the corpse's root shows.
    pid_t filesPid = m_source->filesPid();
    std::optional<Linux::ProcessStatus> status = Linux::ProcessStatus::read(m_source->processPid());
    // The last namespace pid is the innermost one: for a process that is 4321 on the host and 7 in
    // its container, the map read is that of pid 7, through the files of filesPid. Otherwise the
    // map stays empty.
    if (filesPid && status && !status->namespacePids.empty())
        *m_perfMap = PerfMap::read(filesPid, pid_t(status->namespacePids.back()));
    m_session = std::make_unique<UnwindSession>(*m_source, m_options);
}

// Members die in reverse order of declaration, so the describer goes before the session whose Dwfl
// it was given, and the session before the source.
Unwinder::~Unwinder() = default;

ThreadStack Unwinder::unwind(const Corpse::Thread& thread)
{
    return unwindNamed(thread.id(), thread.name(), thread.runStateDescription());
}

ThreadStack Unwinder::unwind(uint64_t threadId)
{
    if (m_capture) {
        if (const Corpse::ThreadCapture::CapturedThread* thread = m_capture->thread(threadId))
            return unwindNamed(threadId, thread->name, thread->runStateDescription());
    } else if (m_snapshot->isValid()) {
        for (const Corpse::Thread& thread : m_snapshot->threads()) {
            if (thread.id() == threadId)
                return unwind(thread);
        }
    }
    // Reached for an unknown id or an invalid snapshot. The end must be set, as its default,
    // Outermost, would make isComplete() true for an empty stack.
    ThreadStack stack;
    stack.threadId = threadId;
    stack.end = StackEnd::NoRegisters;
    return stack;
}

ThreadStack Unwinder::unwindNamed(uint64_t threadId, std::string name, std::string state)
{
    ThreadStack stack;
    stack.threadId = threadId;
    stack.name = std::move(name);
    stack.state = std::move(state);
    if (!m_session) {
        stack.end = StackEnd::NoRegisters;
        return stack;
    }
    m_session->walk(stack);
    if (!m_session->dwfl())
        return stack;
    // Made with the first stack that has a Dwfl to look names up in, then kept for every later
    // thread.
    if (!m_describer)
        m_describer = std::make_unique<FrameDescriber>(
            m_session->dwfl(), m_options.sourceLines, m_source->regions(), *m_perfMap);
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
    if (m_capture) {
        stacks.reserve(m_capture->threads().size());
        for (const Corpse::ThreadCapture::CapturedThread& thread : m_capture->threads())
            stacks.push_back(unwindNamed(thread.id, thread.name, thread.runStateDescription()));
        return stacks;
    }
    // Gives an empty list here, where unwind(threadId) would give one stack without frames.
    if (!m_snapshot->isValid())
        return stacks;
    Vector<Corpse::Thread>& threads = m_snapshot->threads();
    stacks.reserve(threads.size());
    for (const Corpse::Thread& thread : threads)
        stacks.push_back(unwind(thread));
    return stacks;
}

} // namespace Zor::Stacks
