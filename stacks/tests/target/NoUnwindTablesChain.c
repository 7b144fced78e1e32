/* Built with frame pointers and without unwind tables: no .eh_frame entry describes these functions, and the
 * build removes the .debug_frame that -g would give them. */
#include "StackTarget.h"

__attribute__((noinline)) static void noTablesC(void)
{
    blockInRead(); /* call:noTablesC */
    __asm__ volatile("" ::: "memory");
}

__attribute__((noinline)) static void noTablesB(void)
{
    noTablesC(); /* call:noTablesB */
    __asm__ volatile("" ::: "memory");
}

__attribute__((noinline)) static void noTablesA(void)
{
    noTablesB(); /* call:noTablesA */
    __asm__ volatile("" ::: "memory");
}

void* noUnwindTablesChain(void* unused)
{
    (void)unused;
    noTablesA(); /* call:noUnwindTablesChain */
    return 0;
}
