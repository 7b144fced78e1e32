// Calls on this task's port name space.
#include "KernelArray.h"
#include "PortNameSpace.h"

#include <mach/mach_port.h>

#include <vector>

namespace KernelArray = Zor::Mach::KernelArray;
using Zor::Mach::PortNameSpace;

// Other tasks' name spaces are out of reach here: their names give KERN_NOT_SUPPORTED.

extern "C" kern_return_t mach_port_names(ipc_space_t task, mach_port_name_array_t* names,
    mach_msg_type_number_t* namesCnt, mach_port_type_array_t* types, mach_msg_type_number_t* typesCnt)
{
    if (!names || !namesCnt || !types || !typesCnt)
        return KERN_INVALID_ARGUMENT;
    auto& space = PortNameSpace::shared();
    if (kern_return_t result = space.checkOwnTask(task, KERN_INVALID_TASK); result != KERN_SUCCESS)
        return result;
    std::vector<mach_port_name_t> held = space.names();
    // Every right this layer hands out is a send right.
    std::vector<mach_port_type_t> heldTypes(held.size(), MACH_PORT_TYPE_SEND);
    mach_port_name_t* nameArray = nullptr;
    mach_port_type_t* typeArray = nullptr;
    kern_return_t result = KernelArray::handOut<mach_port_name_t>(held, nameArray);
    if (result == KERN_SUCCESS)
        result = KernelArray::handOut<mach_port_type_t>(heldTypes, typeArray);
    if (result != KERN_SUCCESS) {
        KernelArray::giveBack(nameArray, held.size());
        return result;
    }
    *names = nameArray;
    *types = typeArray;
    *namesCnt = *typesCnt = static_cast<mach_msg_type_number_t>(held.size());
    return KERN_SUCCESS;
}

extern "C" kern_return_t mach_port_get_refs(ipc_space_t task, mach_port_name_t name, mach_port_right_t right,
    mach_port_urefs_t* refs)
{
    if (!refs)
        return KERN_INVALID_ARGUMENT;
    auto& space = PortNameSpace::shared();
    if (kern_return_t result = space.checkOwnTask(task, KERN_INVALID_TASK); result != KERN_SUCCESS)
        return result;
    if (right >= MACH_PORT_RIGHT_NUMBER)
        return KERN_INVALID_VALUE;
    mach_port_urefs_t sendReferences = 0;
    if (kern_return_t result = space.sendRightReferences(name, sendReferences); result != KERN_SUCCESS)
        return result;
    // A name here holds a send right and nothing else.
    *refs = right == MACH_PORT_RIGHT_SEND ? sendReferences : 0;
    return KERN_SUCCESS;
}

extern "C" kern_return_t mach_port_deallocate(ipc_space_t task, mach_port_name_t name)
{
    auto& space = PortNameSpace::shared();
    if (kern_return_t result = space.checkOwnTask(task, KERN_INVALID_TASK); result != KERN_SUCCESS)
        return result;
    // As on Mach, MACH_PORT_NULL and MACH_PORT_DEAD are no rights to give back, and no error.
    if (!MACH_PORT_VALID(name))
        return KERN_SUCCESS;
    return space.deallocate(name);
}
