#include "corpse/MachOImageList.h"

namespace Zor::Corpse {

// The library reads targets through Memory alone; other readers instantiate the walk where they are used.
template class MachOImageList<Memory>;

} // namespace Zor::Corpse
