/* The benchmark's threads: many, each blocked the same number of calls deep. */
#include "StackTarget.h"

#include <stdio.h>

static int wideDepth;
volatile int wideSink;

__attribute__((noinline)) static void wideCall(int depth)
{
    if (depth > 1)
        wideCall(depth - 1);
    else
        blockInRead();
    wideSink = depth; /* no tail call */
}

static void* wideThread(void* unused)
{
    (void)unused;
    wideCall(wideDepth);
    return 0;
}

int startWideThreads(int count, int depth)
{
    static char names[1024][16];
    wideDepth = depth;
    for (int i = 0; i < count && i < 1024; ++i) {
        snprintf(names[i], sizeof names[i], "wide-%d", i);
        startThread(names[i], wideThread);
    }
    return count < 1024 ? count : 1024;
}
