// What a send right names: a task, a corpse or a thread of a corpse. The name space shares ownership
// of each object with nothing else but the objects that refer to it, so an object dies with its last right.
#pragma once

namespace Zor::Mach {

class PortObject {
public:
    PortObject() = default;
    virtual ~PortObject() = default;

    PortObject(const PortObject&) = delete;
    PortObject& operator=(const PortObject&) = delete;
};

} // namespace Zor::Mach
