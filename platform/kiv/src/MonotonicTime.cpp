/*
 * Reads the monotonic clock as seconds in a double; setting the wall clock does not move it.
 */
#include <kiv/MonotonicTime.h>

#include <ctime>

namespace Kiv {

MonotonicTime MonotonicTime::now()
{
    timespec time {};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return MonotonicTime(static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9);
}

} // namespace Kiv
