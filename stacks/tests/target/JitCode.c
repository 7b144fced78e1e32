/* Code made at run time, as a JIT compiler makes it: a stub that sets up a frame pointer and calls blockInRead,
 * copied into three pieces of memory the ways runtimes hold their code. One is named in the perf map the target
 * writes, among lines that are not what they should be; one is named nowhere; one lies in a memfd mapping, which
 * has a name of its own. Each of them prints "jit NAME ADDRESS" with where its stub starts. */
#define _GNU_SOURCE
#include "StackTarget.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

static void (*namedStub)(void);
static void (*anonymousStub)(void);
static void (*memfdStub)(void);

/* push %rbp; mov %rsp,%rbp; movabs $blockInRead,%rax; call *%rax; pop %rbp; ret */
static size_t writeStub(unsigned char* code)
{
    static const unsigned char prologue[] = { 0x55, 0x48, 0x89, 0xe5, 0x48, 0xb8 };
    static const unsigned char epilogue[] = { 0xff, 0xd0, 0x5d, 0xc3 };
    void (*target)(void) = blockInRead;
    size_t at = 0;
    memcpy(code + at, prologue, sizeof prologue);
    at += sizeof prologue;
    memcpy(code + at, &target, sizeof target);
    at += sizeof target;
    memcpy(code + at, epilogue, sizeof epilogue);
    return at + sizeof epilogue;
}

static void* anonymousCode(void)
{
    long page = sysconf(_SC_PAGESIZE);
    unsigned char* code = mmap(0, (size_t)page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (code == MAP_FAILED)
        abort();
    writeStub(code);
    if (mprotect(code, (size_t)page, PROT_READ | PROT_EXEC) != 0)
        abort();
    return code;
}

static void* memfdCode(void)
{
    long page = sysconf(_SC_PAGESIZE);
    int fd = memfd_create("zor-jit", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, page) != 0)
        abort();
    unsigned char* bytes = mmap(0, (size_t)page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (bytes == MAP_FAILED)
        abort();
    writeStub(bytes);
    munmap(bytes, (size_t)page);
    void* code = mmap(0, (size_t)page, PROT_READ | PROT_EXEC, MAP_SHARED, fd, 0);
    close(fd);
    if (code == MAP_FAILED)
        abort();
    return code;
}

__attribute__((noinline)) static void* jitNamedThread(void* unused)
{
    (void)unused;
    namedStub();
    __asm__ volatile("" ::: "memory");
    return 0;
}
__attribute__((noinline)) static void* jitAnonymousThread(void* unused)
{
    (void)unused;
    anonymousStub();
    __asm__ volatile("" ::: "memory");
    return 0;
}
__attribute__((noinline)) static void* jitMemfdThread(void* unused)
{
    (void)unused;
    memfdStub();
    __asm__ volatile("" ::: "memory");
    return 0;
}

static char perfMapPath[64];

static void removePerfMap(void)
{
    unlink(perfMapPath);
}

/* The named stub's line comes after lines that are not what they should be and after an older line for the same
 * code; the anonymous stub's line is the last, cut before its end, as a line still being written. */
static void writePerfMap(void)
{
    snprintf(perfMapPath, sizeof perfMapPath, "/tmp/perf-%ld.map", (long)getpid());
    FILE* map = fopen(perfMapPath, "w");
    if (!map)
        abort();
    atexit(removePerfMap);
    unsigned long named = (unsigned long)namedStub, anonymous = (unsigned long)anonymousStub;
    fprintf(map, "not a line of a perf map\n");
    fprintf(map, "ffffffffffffffff 10 wraps-around\n");
    fprintf(map, "%lx 0 empty\n", named);
    fprintf(map, "%lx 40\n", named);
    fprintf(map, "%lx 4g0 bad-size\n", named);
    fprintf(map, "0x%lx 0x40 jitted:older\n", named);
    fprintf(map, "%lx 40 %0*d\n", named, 5000, 0);
    fprintf(map, "%lx 40 jitted:zorSpin [hot]\n", named);
    fprintf(map, "%lx 40 jitted:cut-short", anonymous);
    fclose(map);
}

int startJitThreads(void)
{
    namedStub = (void (*)(void))anonymousCode();
    anonymousStub = (void (*)(void))anonymousCode();
    memfdStub = (void (*)(void))memfdCode();
    writePerfMap();
    printf("jit named %p\njit anonymous %p\njit memfd %p\n", (void*)namedStub, (void*)anonymousStub, (void*)memfdStub);
    startThread("jit-named", jitNamedThread);
    startThread("jit-anonymous", jitAnonymousThread);
    startThread("jit-memfd", jitMemfdThread);
    return 3;
}
