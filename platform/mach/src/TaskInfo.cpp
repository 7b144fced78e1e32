// task_info on a corpse: where its image list is.
#include "CorpsePort.h"
#include "DynamicLinkerLocator.h"
#include "PortNameSpace.h"

#include <mach/task.h>

#include <cstring>
#include <link.h>

using Zor::Mach::CorpsePort;
namespace DynamicLinkerLocator = Zor::Mach::DynamicLinkerLocator;
using Zor::Mach::PortNameSpace;

// Only TASK_DYLD_INFO, and only of corpses. The image list of this platform is the dynamic linker's
// r_debug with its link_map chain, announced by the format TASK_DYLD_ALL_IMAGE_INFO_ELF.
extern "C" kern_return_t task_info(task_name_t target_task, task_flavor_t flavor, task_info_t task_info_out,
    mach_msg_type_number_t* task_info_outCnt)
{
    if (!task_info_out || !task_info_outCnt)
        return KERN_INVALID_ARGUMENT;
    auto& space = PortNameSpace::shared();
    auto corpse = space.lookUpAs<CorpsePort>(target_task);
    if (!corpse)
        return space.lookUp(target_task) ? KERN_NOT_SUPPORTED : KERN_INVALID_ARGUMENT;
    if (flavor != TASK_DYLD_INFO || *task_info_outCnt < TASK_DYLD_INFO_COUNT)
        return KERN_INVALID_ARGUMENT;
    auto address = DynamicLinkerLocator::rDebugAddress(*corpse);
    if (!address)
        return KERN_FAILURE;
    task_dyld_info_data_t info {};
    info.all_image_info_addr = *address;
    info.all_image_info_size = sizeof(r_debug);
    info.all_image_info_format = TASK_DYLD_ALL_IMAGE_INFO_ELF;
    std::memcpy(task_info_out, &info, sizeof info);
    *task_info_outCnt = TASK_DYLD_INFO_COUNT;
    return KERN_SUCCESS;
}
