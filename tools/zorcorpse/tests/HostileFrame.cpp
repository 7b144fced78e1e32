#include "HostileFrame.h"

#include <unistd.h>

// From here on, the debug information says the code comes from that file.
#line 1 ZOR_HOSTILE_SOURCE_NAME
extern "C" __attribute__((noinline)) long waitInHostileFrame(int fd)
{
    char byte;
    long got = ::read(fd, &byte, 1);
    // Not a tail call: this frame stays on the stack while read() waits.
    asm volatile("" ::: "memory");
    return got;
}
