#include "corpse/ElfImage.h"

namespace Zor::Corpse {

// The library reads targets through Memory alone; other readers instantiate the walk where they are used.
template class ElfImage<Memory>;

} // namespace Zor::Corpse
