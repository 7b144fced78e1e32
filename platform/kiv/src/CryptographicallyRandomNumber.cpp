#include <kiv/CryptographicallyRandomNumber.h>

#include <kiv/Assertions.h>

#include <cerrno>
#include <sys/random.h>

namespace Kiv {

void cryptographicallyRandomValues(void* buffer, size_t length)
{
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (length) {
        ssize_t got = getrandom(bytes, length, 0);
        if (got < 0 && errno == EINTR)
            continue;
        // Handing out predictable numbers would be worse than stopping.
        RELEASE_ASSERT(got > 0);
        bytes += got;
        length -= static_cast<size_t>(got);
    }
}

} // namespace Kiv
