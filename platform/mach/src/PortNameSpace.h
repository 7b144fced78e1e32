// The task's port name space: name -> (object, user references of the send right under that name).
// One per process, shared by every caller and thread; a child made by fork starts with an empty one.
#pragma once

#include "PortObject.h"

#include <mach/kern_return.h>
#include <mach/port.h>

#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace Zor::Mach {

class Task;

class PortNameSpace {
public:
    static PortNameSpace& shared();

    // The name of this task's own port; the call adds no reference (the name space holds one).
    mach_port_name_t ownTaskName();
    // The same with one more user reference, for a caller that will give it back.
    mach_port_name_t copyOwnTaskName();
    // Success when name is this task's own port; whenInvalid when it names nothing; KERN_NOT_SUPPORTED
    // when it names some other object, whose space or memory this layer cannot reach that way.
    kern_return_t checkOwnTask(mach_port_name_t name, kern_return_t whenInvalid);

    // A send right to object: the name it already has with one more user reference, or a new name.
    mach_port_name_t insert(std::shared_ptr<PortObject> object);
    // A send right to the first object for which sameObject holds (one more reference under its name),
    // else to make()'s object under a new name. Both run under the lock: keep them short.
    mach_port_name_t insertUnlessPresent(const std::function<bool(const PortObject&)>& sameObject,
        const std::function<std::shared_ptr<PortObject>()>& make);

    std::shared_ptr<PortObject> lookUp(mach_port_name_t name) const;
    template<typename T> std::shared_ptr<T> lookUpAs(mach_port_name_t name) const
    {
        return std::dynamic_pointer_cast<T>(lookUp(name));
    }

    // KERN_INVALID_NAME when the name denotes nothing; otherwise the send right's user references.
    kern_return_t sendRightReferences(mach_port_name_t name, mach_port_urefs_t& references) const;
    // Drops one user reference; the name and, unless others refer to it, the object die with the last.
    kern_return_t deallocate(mach_port_name_t name);
    std::vector<mach_port_name_t> names() const;

private:
    PortNameSpace();
    mach_port_name_t insertLocked(std::shared_ptr<PortObject> object);
    mach_port_name_t nextFreeNameLocked();
    void forgetAfterFork();

    struct Entry {
        std::shared_ptr<PortObject> object;
        mach_port_urefs_t userReferences { 0 };
    };
    struct Table {
        std::unordered_map<mach_port_name_t, Entry> entries;
        std::unordered_map<const PortObject*, mach_port_name_t> namesByObject;
        std::shared_ptr<Task> ownTask;
    };

    mutable std::mutex m_mutex;
    std::unique_ptr<Table> m_table;
    mach_port_name_t m_lastName;
};

} // namespace Zor::Mach
