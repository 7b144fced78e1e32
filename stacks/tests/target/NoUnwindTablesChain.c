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

/* A leaf in assembly that neither call frame information nor a frame pointer describes, waiting in a system call
 * as glibc's clone3 does: its caller is found only by its return address on top of the stack. */
void leafReadForever(int fd, char* byte);
__asm__(".text\n"
        ".type leafReadForever, @function\n"
        "leafReadForever:\n"
        "1:  movl $0, %eax\n" /* read */
        "    movl $1, %edx\n"
        "    syscall\n"
        "    test %rax, %rax\n"
        "    jnz 1b\n"
        "    ret\n"
        ".size leafReadForever, .-leafReadForever\n");

__attribute__((noinline)) static void leafC(void)
{
    char byte;
    arrived();
    leafReadForever(blockingFd, &byte); /* call:leafC */
    __asm__ volatile("" ::: "memory");
}

__attribute__((noinline)) static void leafB(void)
{
    leafC(); /* call:leafB */
    __asm__ volatile("" ::: "memory");
}

void* bareLeafChain(void* unused)
{
    (void)unused;
    leafB(); /* call:bareLeafChain */
    return 0;
}
