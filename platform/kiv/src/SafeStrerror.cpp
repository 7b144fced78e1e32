#include <kiv/SafeStrerror.h>

#include <cstring>

namespace Kiv {

CString safeStrerror(int errorNumber)
{
    char buffer[256];
    // The GNU strerror_r returns either our buffer or a static string.
    return CString(strerror_r(errorNumber, buffer, sizeof(buffer)));
}

} // namespace Kiv
