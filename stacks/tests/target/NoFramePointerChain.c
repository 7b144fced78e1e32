/* Built without frame pointers: rbp is just another register here, and only the call frame information says where
 * each caller's frame is. */
#include "StackTarget.h"

volatile long noFramePointerSink;

__attribute__((noinline)) static void noFramePointerC(void)
{
    blockInRead(); /* call:noFramePointerC */
    __asm__ volatile("" ::: "memory");
}

__attribute__((noinline)) static void noFramePointerB(void)
{
    /* Use rbp as a plain register, so that a frame-pointer walk would go astray. */
    long local = noFramePointerSink;
    __asm__ volatile("movq %0, %%rbp" ::"r"(local + 0x10) : "rbp");
    noFramePointerC(); /* call:noFramePointerB */
    noFramePointerSink = local;
}

__attribute__((noinline)) static void noFramePointerA(void)
{
    noFramePointerB(); /* call:noFramePointerA */
    __asm__ volatile("" ::: "memory");
}

void* noFramePointerChain(void* unused)
{
    (void)unused;
    noFramePointerA(); /* call:noFramePointerChain */
    return 0;
}
