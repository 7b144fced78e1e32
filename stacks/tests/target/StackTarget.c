/* zor-stacks-test-target: threads that block at known depths, for the stack tests and for gdb to compare with.
 * It writes "thread NAME TID" for each thread it starts and then "ready", and runs until its standard input ends.
 *
 *   --hostile   also start threads whose stacks are damaged on purpose (see HostileStacks.c)
 *   --jit       also start threads that wait in code made at run time, and write its perf map (see JitCode.c)
 *   --deep      also start a thread whose frames take more stack than a capture keeps of one thread
 *   --wide N D [BEAT]  instead, N threads each waiting D calls deep and waking every BEAT microseconds (1000 by
 *                      default), the benchmark's target, with a heartbeat
 *
 * Each line "gap" on its input is answered with "gap HEARTBEAT WIDE HELD": the heartbeat's and the wide threads'
 * longest gaps, and how long at least one wide thread was held, in nanoseconds since the last "gap".
 */
#define _GNU_SOURCE
#include "StackTarget.h"

#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

int blockingFd = -1;

static pthread_mutex_t startMutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t startCondition = PTHREAD_COND_INITIALIZER;
static int blockedCount;

/* Counts a thread as blocked just before its blocking call: a thread that has named itself is where it will stay
 * once the call has begun, which a test waits for by looking at its state. */
void arrived(void)
{
    pthread_mutex_lock(&startMutex);
    ++blockedCount;
    pthread_cond_broadcast(&startCondition);
    pthread_mutex_unlock(&startMutex);
}

__attribute__((noinline)) void blockInRead(void)
{
    char byte;
    arrived();
    while (read(blockingFd, &byte, 1) != 0) { } /* call:blockInRead */
    __asm__ volatile("" ::: "memory");
}

/* read */
__attribute__((noinline)) static void readC(void)
{
    char byte;
    arrived();
    while (read(blockingFd, &byte, 1) != 0) { } /* call:readC */
    __asm__ volatile("" ::: "memory");
}
__attribute__((noinline)) static void readB(void)
{
    readC(); /* call:readB */
    __asm__ volatile("" ::: "memory");
}
__attribute__((noinline)) static void readA(void)
{
    readB(); /* call:readA */
    __asm__ volatile("" ::: "memory");
}
static void* readChain(void* unused)
{
    (void)unused;
    readA(); /* call:readChain */
    return 0;
}

/* nanosleep */
__attribute__((noinline)) static void sleepC(void)
{
    struct timespec day = { 86400, 0 };
    arrived();
    for (;;)
        nanosleep(&day, 0); /* call:sleepC */
}
__attribute__((noinline)) static void sleepB(void)
{
    sleepC(); /* call:sleepB */
    __asm__ volatile("" ::: "memory");
}
__attribute__((noinline)) static void sleepA(void)
{
    sleepB(); /* call:sleepA */
    __asm__ volatile("" ::: "memory");
}
static void* sleepChain(void* unused)
{
    (void)unused;
    sleepA(); /* call:sleepChain */
    return 0;
}

/* futex */
static int futexWord;
__attribute__((noinline)) static void futexC(void)
{
    arrived();
    for (;;)
        syscall(SYS_futex, &futexWord, FUTEX_WAIT_PRIVATE, 0, 0, 0, 0); /* call:futexC */
}
__attribute__((noinline)) static void futexB(void)
{
    futexC(); /* call:futexB */
    __asm__ volatile("" ::: "memory");
}
__attribute__((noinline)) static void futexA(void)
{
    futexB(); /* call:futexA */
    __asm__ volatile("" ::: "memory");
}
static void* futexChain(void* unused)
{
    (void)unused;
    futexA(); /* call:futexChain */
    return 0;
}

/* An inlined function between two real ones. */
__attribute__((noinline)) static void inlineC(void)
{
    blockInRead(); /* call:inlineC */
    __asm__ volatile("" ::: "memory");
}
static inline __attribute__((always_inline)) void inlineB(void)
{
    inlineC(); /* call:inlineB */
    __asm__ volatile("" ::: "memory");
}
__attribute__((noinline)) static void inlineA(void)
{
    inlineB(); /* call:inlineA */
    __asm__ volatile("" ::: "memory");
}
static void* inlineChain(void* unused)
{
    (void)unused;
    inlineA(); /* call:inlineChain */
    return 0;
}

/* Stopped inside a signal handler. */
volatile int signalSink;
__attribute__((noinline)) static void handlerBlock(void)
{
    blockInRead(); /* call:handlerBlock */
    signalSink = 1;
}
static void onSignal(int number)
{
    handlerBlock(); /* call:onSignal */
    signalSink = number;
}
__attribute__((noinline)) static void signalB(void)
{
    pthread_kill(pthread_self(), SIGUSR1); /* call:signalB */
    __asm__ volatile("" ::: "memory");
}
__attribute__((noinline)) static void signalA(void)
{
    signalB(); /* call:signalA */
    __asm__ volatile("" ::: "memory");
}
static void* signalChain(void* unused)
{
    (void)unused;
    signal(SIGUSR1, onSignal);
    signalA(); /* call:signalChain */
    return 0;
}

/* Stopped inside a handler that runs on a signal stack of its own: the stack it interrupted lies elsewhere. */
__attribute__((noinline)) static void altstackB(void)
{
    pthread_kill(pthread_self(), SIGUSR2); /* call:altstackB */
    __asm__ volatile("" ::: "memory");
}
static void* altstackChain(void* unused)
{
    (void)unused;
    stack_t alternate = { 0 };
    alternate.ss_size = 1 << 16;
    alternate.ss_sp = malloc(alternate.ss_size);
    sigaltstack(&alternate, 0);
    struct sigaction action = { 0 };
    action.sa_handler = onSignal;
    action.sa_flags = SA_ONSTACK;
    sigaction(SIGUSR2, &action, 0);
    altstackB(); /* call:altstackChain */
    return 0;
}

/* Frames of 64 KiB each, 24 of them: a stack of 1.5 MiB, within the frame cap. */
volatile char deepSink;
__attribute__((noinline)) static void deepFrame(int depth)
{
    volatile char frame[64 * 1024];
    frame[0] = (char)depth;
    if (depth)
        deepFrame(depth - 1); /* call:deepFrame */
    else
        blockInRead();
    deepSink = frame[0]; /* no tail call */
}
static void* deepChain(void* unused)
{
    (void)unused;
    deepFrame(24); /* call:deepChain */
    return 0;
}

/* Deeper than any frame cap. */
volatile int recursionSink;
__attribute__((noinline)) static void recurse(int depth)
{
    if (depth)
        recurse(depth - 1); /* call:recurse */
    else
        blockInRead();
    recursionSink = depth; /* no tail call */
}
static void* recursionChain(void* unused)
{
    (void)unused;
    recurse(10000); /* call:recursionChain */
    return 0;
}

struct Chain {
    const char* name;
    void* (*start)(void*);
};

static const struct Chain chains[] = {
    { "read-chain", readChain },
    { "sleep-chain", sleepChain },
    { "futex-chain", futexChain },
    { "no-tables", noUnwindTablesChain },
    { "bare-leaf", bareLeafChain },
    { "no-fp", noFramePointerChain },
    { "inline-chain", inlineChain },
    { "signal-chain", signalChain },
    { "altstack-chain", altstackChain },
    { "recursion", recursionChain },
};

struct Named {
    const char* name;
    void* (*start)(void*);
};

static void* named(void* argument)
{
    struct Named* chain = argument;
    pthread_setname_np(pthread_self(), chain->name);
    printf("thread %s %ld\n", chain->name, (long)syscall(SYS_gettid));
    return chain->start(0);
}

/* Starts a thread that names itself and runs start; the stack is large enough for the deepest chain. */
void startThread(const char* name, void* (*start)(void*))
{
    struct Named* chain = malloc(sizeof *chain);
    chain->name = name;
    chain->start = start;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 16 << 20);
    pthread_t thread;
    if (pthread_create(&thread, &attributes, named, chain) != 0) {
        perror("zor-stacks-test-target: pthread_create");
        exit(1);
    }
    pthread_attr_destroy(&attributes);
}

void waitUntilBlocked(int count)
{
    pthread_mutex_lock(&startMutex);
    while (blockedCount < count)
        pthread_cond_wait(&startCondition, &startMutex);
    pthread_mutex_unlock(&startMutex);
}

/* The longest time between two beats of a thread that wakes every 100 microseconds: how long the process was held. */
static pthread_mutex_t gapMutex = PTHREAD_MUTEX_INITIALIZER;
static long long longestGap;

static long long nowNanoseconds(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000ll + now.tv_nsec;
}

static void* heartbeat(void* unused)
{
    (void)unused;
    struct timespec interval = { 0, 100000 };
    long long last = nowNanoseconds();
    arrived();
    for (;;) {
        nanosleep(&interval, 0);
        long long now = nowNanoseconds();
        pthread_mutex_lock(&gapMutex);
        if (now - last > longestGap)
            longestGap = now - last;
        pthread_mutex_unlock(&gapMutex);
        last = now;
    }
    return 0;
}

__attribute__((noinline)) static void waitForEndOfInput(void)
{
    char line[64];
    while (fgets(line, sizeof line, stdin)) { /* call:waitForEndOfInput */
        if (strncmp(line, "gap", 3) == 0) {
            long long wideGap = 0, heldSpan = 0;
            takeWideGaps(&wideGap, &heldSpan);
            pthread_mutex_lock(&gapMutex);
            printf("gap %lld %lld %lld\n", longestGap, wideGap, heldSpan);
            longestGap = 0;
            pthread_mutex_unlock(&gapMutex);
        }
    }
}

int main(int argc, char** argv)
{
    setvbuf(stdout, 0, _IOLBF, 0);
    int fds[2];
    if (pipe(fds) != 0)
        return 1;
    blockingFd = fds[0];
    int expected = 0;
    if (argc > 3 && strcmp(argv[1], "--wide") == 0) {
        /* Memory written before the threads start, which a snapshot copies the page tables of and a capture does
           not touch. */
        size_t megabytes = argc > 5 ? strtoul(argv[5], 0, 10) : 0;
        if (megabytes) {
            size_t size = megabytes << 20;
            void* written = mmap(0, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (written == MAP_FAILED)
                return 1;
            madvise(written, size, MADV_NOHUGEPAGE);
            memset(written, 0x5a, size);
        }
        expected = startWideThreads(atoi(argv[2]), atoi(argv[3]), argc > 4 ? atoi(argv[4]) : 0) + 1;
        startThread("heartbeat", heartbeat);
    } else {
        for (size_t i = 0; i < sizeof chains / sizeof chains[0]; ++i)
            startThread(chains[i].name, chains[i].start);
        expected = (int)(sizeof chains / sizeof chains[0]);
        if (argc > 1 && strcmp(argv[1], "--hostile") == 0)
            expected += startHostileThreads();
        if (argc > 1 && strcmp(argv[1], "--jit") == 0)
            expected += startJitThreads();
        if (argc > 1 && strcmp(argv[1], "--deep") == 0) {
            startThread("deep-frames", deepChain);
            ++expected;
        }
    }
    waitUntilBlocked(expected);
    printf("thread main %ld\n", (long)getpid());
    puts("ready");
    waitForEndOfInput(); /* call:main */
    return 0;
}
