#include "ExtendedStateReader.h"

#include "XsaveLayout.h"

#include <elf.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <unordered_map>

namespace Zor::Linux {

ExtendedStateReader::ExtendedStateReader(size_t threads)
    : m_capacity(X86::XsaveLayout::processor().largestSize())
    , m_room(m_capacity * threads, 0) // written, so that its pages are in before the freeze
{
    m_areas.reserve(threads);
}

std::span<const uint8_t> ExtendedStateReader::read(pid_t tid)
{
    if (m_capacity == 0)
        return {};
    bool inRoom = m_used + m_capacity <= m_room.size();
    std::vector<uint8_t> own;
    if (!inRoom)
        own.resize(m_capacity);
    // One call per thread; the kernel says how much of the room is the thread's.
    iovec area { inRoom ? m_room.data() + m_used : own.data(), m_capacity };
    if (::ptrace(PTRACE_GETREGSET, tid, NT_X86_XSTATE, &area) != 0)
        return {};
    if (inRoom) {
        m_areas.push_back({ tid, m_used, area.iov_len, true });
        m_used += area.iov_len;
        return { m_room.data() + m_used - area.iov_len, area.iov_len };
    }
    own.resize(area.iov_len);
    m_areas.push_back({ tid, 0, area.iov_len, false });
    m_overflow.push_back(std::move(own));
    return m_overflow.back(); // a vector's buffer stays where it is when the vector moves
}

std::vector<std::pair<pid_t, std::vector<uint8_t>>> ExtendedStateReader::takeAll()
{
    std::vector<std::pair<pid_t, std::vector<uint8_t>>> states;
    states.reserve(m_areas.size());
    auto overflow = m_overflow.begin();
    for (const Area& area : m_areas) {
        if (area.inRoom)
            states.emplace_back(area.tid, std::vector<uint8_t>(m_room.begin() + ptrdiff_t(area.offset),
                                              m_room.begin() + ptrdiff_t(area.offset + area.size)));
        else
            states.emplace_back(area.tid, std::move(*overflow++));
    }
    m_areas.clear();
    m_overflow.clear();
    m_used = 0;
    return states;
}

void ExtendedStateReader::giveTo(std::vector<CorpseThread>& threads)
{
    std::unordered_map<pid_t, size_t> indexOf;
    for (size_t index = 0; index < threads.size(); ++index)
        indexOf[threads[index].tid] = index;
    for (auto& [tid, state] : takeAll()) {
        if (auto found = indexOf.find(tid); found != indexOf.end())
            threads[found->second].extendedState = std::move(state);
    }
}

} // namespace Zor::Linux
