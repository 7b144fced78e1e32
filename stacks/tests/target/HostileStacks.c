/* Threads whose stacks are damaged on purpose. Each switches to a stack of its own making and blocks in pause()
 * there, through one of three stubs: one whose call frame information says the return address is at the stack
 * pointer, one whose call frame information says the frame is rbp's (as code built with frame pointers says), and
 * one with none, which leaves unwinders the frame pointer; and one whose canonical frame address is an expression
 * that never ends (a DW_OP_skip back to itself). Each stack lies in a buffer followed by a page that cannot be
 * read. */
#define _GNU_SOURCE
#include "StackTarget.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>

void hostileBlockWithCfi(uint64_t stackPointer, uint64_t framePointer);
void hostileBlockWithoutCfi(uint64_t stackPointer, uint64_t framePointer);
void hostileBlockFramed(uint64_t stackPointer, uint64_t framePointer);
void hostileBlockLoopingCfa(uint64_t stackPointer, uint64_t framePointer);
extern char hostileCodeWithCfi[];
extern char hostileCodeFramed[];
extern char hostileCodeWithoutCfi[];

__asm__(".text\n"
        ".globl hostileBlockWithCfi\n"
        ".type hostileBlockWithCfi, @function\n"
        "hostileBlockWithCfi:\n"
        ".cfi_startproc\n"
        "    mov %rdi, %rsp\n"
        "    mov %rsi, %rbp\n"
        "1:  mov $34, %eax\n" /* pause */
        "    syscall\n"
        ".globl hostileCodeWithCfi\n"
        "hostileCodeWithCfi:\n"
        "    jmp 1b\n"
        ".cfi_endproc\n"
        ".size hostileBlockWithCfi, .-hostileBlockWithCfi\n"
        ".globl hostileBlockWithoutCfi\n"
        ".type hostileBlockWithoutCfi, @function\n"
        "hostileBlockWithoutCfi:\n"
        "    push %rbp\n" /* begins as a function that keeps a frame pointer, which unwinders then follow */
        "    mov %rsp, %rbp\n"
        "    mov %rdi, %rsp\n"
        "    mov %rsi, %rbp\n"
        "2:  mov $34, %eax\n"
        "    syscall\n"
        ".globl hostileCodeWithoutCfi\n"
        "hostileCodeWithoutCfi:\n"
        "    jmp 2b\n"
        ".size hostileBlockWithoutCfi, .-hostileBlockWithoutCfi\n"
        ".globl hostileBlockFramed\n"
        ".type hostileBlockFramed, @function\n"
        "hostileBlockFramed:\n"
        ".cfi_startproc\n"
        "    mov %rdi, %rsp\n"
        "    mov %rsi, %rbp\n"
        ".cfi_def_cfa %rbp, 16\n"
        ".cfi_offset %rbp, -16\n"
        "3:  mov $34, %eax\n"
        "    syscall\n"
        ".globl hostileCodeFramed\n"
        "hostileCodeFramed:\n"
        "    jmp 3b\n"
        ".cfi_endproc\n"
        ".size hostileBlockFramed, .-hostileBlockFramed\n"
        ".globl hostileBlockLoopingCfa\n"
        ".type hostileBlockLoopingCfa, @function\n"
        "hostileBlockLoopingCfa:\n"
        ".cfi_startproc\n"
        "    mov %rdi, %rsp\n"
        "    mov %rsi, %rbp\n"
        /* DW_CFA_def_cfa_expression of 3 bytes: DW_OP_skip -3, which lands on itself */
        ".cfi_escape 0x0f, 0x03, 0x2f, 0xfd, 0xff\n"
        "4:  mov $34, %eax\n"
        "    syscall\n"
        "    jmp 4b\n"
        ".cfi_endproc\n"
        ".size hostileBlockLoopingCfa, .-hostileBlockLoopingCfa\n");

enum { bufferBytes = 8192, pageBytes = 4096 };

/* A buffer of bufferBytes followed by a page that cannot be read. */
static uint64_t* guardedBuffer(void)
{
    uint8_t* pages = mmap(0, bufferBytes + pageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED || mprotect(pages + bufferBytes, pageBytes, PROT_NONE) != 0) {
        perror("zor-stacks-test-target: mmap");
        exit(1);
    }
    return (uint64_t*)pages;
}

#define WORDS (bufferBytes / 8)
#define ADDRESS(pointer) ((uint64_t)(uintptr_t)(pointer))

/* The return address is 0. */
static void* zeroReturn(void* unused)
{
    (void)unused;
    uint64_t* stack = guardedBuffer();
    arrived();
    hostileBlockWithCfi(ADDRESS(stack + 16), 0);
    return 0;
}

/* The stack pointer is in the page that cannot be read. */
static void* unreadableStack(void* unused)
{
    (void)unused;
    uint64_t* stack = guardedBuffer();
    arrived();
    hostileBlockWithCfi(ADDRESS(stack + WORDS + 8), 0);
    return 0;
}

/* The return address straddles the end of the readable buffer. */
static void* straddlingStack(void* unused)
{
    (void)unused;
    uint64_t* stack = guardedBuffer();
    arrived();
    hostileBlockWithCfi(ADDRESS(stack + WORDS) - 4, 0);
    return 0;
}

/* Every word is a return address into code whose frames are 8 bytes: a chain that never ends by itself. */
static void* endlessChain(void* unused)
{
    (void)unused;
    uint64_t* stack = guardedBuffer();
    for (int i = 0; i < WORDS; ++i)
        stack[i] = ADDRESS(hostileCodeWithCfi);
    arrived();
    hostileBlockWithCfi(ADDRESS(stack), 0);
    return 0;
}

/* A saved frame pointer that points at itself. */
static void* framePointerLoop(void* unused)
{
    (void)unused;
    uint64_t* stack = guardedBuffer();
    uint64_t* frame = stack + 64;
    frame[0] = ADDRESS(frame);
    frame[1] = ADDRESS(hostileCodeFramed);
    arrived();
    hostileBlockFramed(ADDRESS(stack + 32), ADDRESS(frame));
    return 0;
}

/* A saved frame pointer that points down the stack. */
static void* framePointerDown(void* unused)
{
    (void)unused;
    uint64_t* stack = guardedBuffer();
    uint64_t* upper = stack + 512;
    uint64_t* lower = stack + 64;
    upper[0] = ADDRESS(lower);
    upper[1] = ADDRESS(hostileCodeFramed);
    lower[0] = ADDRESS(upper);
    lower[1] = ADDRESS(hostileCodeFramed);
    arrived();
    hostileBlockFramed(ADDRESS(stack + 32), ADDRESS(upper));
    return 0;
}

/* The same loop where no call frame information describes the code: only a frame-pointer walk can follow it. */
static void* framePointerLoopWithoutCfi(void* unused)
{
    (void)unused;
    uint64_t* stack = guardedBuffer();
    uint64_t* frame = stack + 64;
    frame[0] = ADDRESS(frame);
    frame[1] = ADDRESS(hostileCodeWithoutCfi);
    arrived();
    hostileBlockWithoutCfi(ADDRESS(stack + 32), ADDRESS(frame));
    return 0;
}

/* Return addresses as on a healthy stack, behind code whose canonical frame address cannot be computed. */
static void* loopingCfa(void* unused)
{
    (void)unused;
    uint64_t* stack = guardedBuffer();
    for (int i = 0; i < WORDS; ++i)
        stack[i] = ADDRESS(hostileCodeWithCfi);
    arrived();
    hostileBlockLoopingCfa(ADDRESS(stack + 16), ADDRESS(stack + 32));
    return 0;
}

/* Noise: words from a fixed seed, some of them addresses into the buffer and the code. */
static void* noise(void* unused)
{
    (void)unused;
    uint64_t* stack = guardedBuffer();
    uint64_t state = 0x9e3779b97f4a7c15ull;
    for (int i = 0; i < WORDS; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        switch (state % 4) {
        case 0:
            stack[i] = ADDRESS(stack + state % WORDS);
            break;
        case 1:
            stack[i] = ADDRESS(hostileCodeWithoutCfi);
            break;
        case 2:
            stack[i] = ADDRESS(hostileCodeWithCfi);
            break;
        default:
            stack[i] = state;
        }
    }
    arrived();
    hostileBlockWithoutCfi(ADDRESS(stack + 100), ADDRESS(stack + 200));
    return 0;
}

int startHostileThreads(void)
{
    static const struct {
        const char* name;
        void* (*start)(void*);
    } hostile[] = {
        { "zero-return", zeroReturn },
        { "unreadable-sp", unreadableStack },
        { "straddling-sp", straddlingStack },
        { "endless-chain", endlessChain },
        { "fp-loop", framePointerLoop },
        { "fp-down", framePointerDown },
        { "fp-loop-no-cfi", framePointerLoopWithoutCfi },
        { "noise", noise },
        { "looping-cfa", loopingCfa },
    };
    int count = (int)(sizeof hostile / sizeof hostile[0]);
    for (int i = 0; i < count; ++i)
        startThread(hostile[i].name, hostile[i].start);
    return count;
}
