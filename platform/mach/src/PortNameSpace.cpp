#include "PortNameSpace.h"

#include "Task.h"

#include <pthread.h>

namespace Zor::Mach {

PortNameSpace& PortNameSpace::shared()
{
    // Never destroyed: callers may give rights back from their own static destructors.
    static PortNameSpace* const space = new PortNameSpace;
    return *space;
}

PortNameSpace::PortNameSpace()
    : m_table(std::make_unique<Table>())
    , m_lastName(0x102) // the first name is 0x103, where Mach's names begin
{
    // A child made by fork has a name space of its own, empty, as a new Mach task has. Holding the lock
    // across fork keeps the child's copy of the table consistent.
    pthread_atfork([] { shared().m_mutex.lock(); }, [] { shared().m_mutex.unlock(); },
        [] {
            shared().forgetAfterFork();
            shared().m_mutex.unlock();
        });
}

void PortNameSpace::forgetAfterFork()
{
    // The parent's objects stay the parent's: destroying a corpse here would kill the parent's clone, so
    // the child leaves them untouched and lets them go with its memory.
    static_cast<void>(m_table.release());
    m_table = std::make_unique<Table>();
}

mach_port_name_t PortNameSpace::nextFreeNameLocked()
{
    // Names are serial numbers: one comes back only after 2^32 others, so a stale name never aliases
    // a right taken soon after (Mach's generation bits, taken to the whole name).
    do
        ++m_lastName;
    while (!MACH_PORT_VALID(m_lastName) || m_table->entries.contains(m_lastName));
    return m_lastName;
}

mach_port_name_t PortNameSpace::insertLocked(std::shared_ptr<PortObject> object)
{
    if (auto known = m_table->namesByObject.find(object.get()); known != m_table->namesByObject.end()) {
        ++m_table->entries.at(known->second).userReferences;
        return known->second;
    }
    mach_port_name_t name = nextFreeNameLocked();
    m_table->namesByObject.emplace(object.get(), name);
    m_table->entries.emplace(name, Entry { std::move(object), 1 });
    return name;
}

mach_port_name_t PortNameSpace::ownTaskName()
{
    std::lock_guard lock(m_mutex);
    if (!m_table->ownTask)
        m_table->ownTask = Task::own();
    if (auto known = m_table->namesByObject.find(m_table->ownTask.get()); known != m_table->namesByObject.end())
        return known->second;
    // First use, or every reference was given back: the space holds the own port again.
    return insertLocked(m_table->ownTask);
}

mach_port_name_t PortNameSpace::copyOwnTaskName()
{
    mach_port_name_t name = ownTaskName();
    std::lock_guard lock(m_mutex);
    if (auto entry = m_table->entries.find(name); entry != m_table->entries.end()) {
        ++entry->second.userReferences;
        return name;
    }
    // Given back by another thread in between: hold it anew.
    return insertLocked(m_table->ownTask);
}

kern_return_t PortNameSpace::checkOwnTask(mach_port_name_t name, kern_return_t whenInvalid)
{
    std::lock_guard lock(m_mutex);
    auto entry = m_table->entries.find(name);
    if (entry == m_table->entries.end())
        return whenInvalid;
    return entry->second.object == m_table->ownTask ? KERN_SUCCESS : KERN_NOT_SUPPORTED;
}

mach_port_name_t PortNameSpace::insert(std::shared_ptr<PortObject> object)
{
    std::lock_guard lock(m_mutex);
    return insertLocked(std::move(object));
}

mach_port_name_t PortNameSpace::insertUnlessPresent(const std::function<bool(const PortObject&)>& sameObject,
    const std::function<std::shared_ptr<PortObject>()>& make)
{
    std::lock_guard lock(m_mutex);
    for (auto& [name, entry] : m_table->entries) {
        if (sameObject(*entry.object)) {
            ++entry.userReferences;
            return name;
        }
    }
    return insertLocked(make());
}

std::shared_ptr<PortObject> PortNameSpace::lookUp(mach_port_name_t name) const
{
    std::lock_guard lock(m_mutex);
    auto entry = m_table->entries.find(name);
    return entry == m_table->entries.end() ? nullptr : entry->second.object;
}

kern_return_t PortNameSpace::sendRightReferences(mach_port_name_t name, mach_port_urefs_t& references) const
{
    std::lock_guard lock(m_mutex);
    auto entry = m_table->entries.find(name);
    if (entry == m_table->entries.end())
        return KERN_INVALID_NAME;
    references = entry->second.userReferences;
    return KERN_SUCCESS;
}

kern_return_t PortNameSpace::deallocate(mach_port_name_t name)
{
    std::shared_ptr<PortObject> dying; // destroyed after the lock is released: a corpse takes a while to go
    std::lock_guard lock(m_mutex);
    auto entry = m_table->entries.find(name);
    if (entry == m_table->entries.end())
        return KERN_INVALID_NAME;
    if (--entry->second.userReferences > 0)
        return KERN_SUCCESS;
    dying = std::move(entry->second.object);
    m_table->namesByObject.erase(dying.get());
    m_table->entries.erase(entry);
    return KERN_SUCCESS;
}

std::vector<mach_port_name_t> PortNameSpace::names() const
{
    std::lock_guard lock(m_mutex);
    std::vector<mach_port_name_t> result;
    result.reserve(m_table->entries.size());
    for (const auto& [name, entry] : m_table->entries)
        result.push_back(name);
    return result;
}

} // namespace Zor::Mach
