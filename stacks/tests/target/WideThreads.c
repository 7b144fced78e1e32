/* The benchmark's threads: many, each blocked the same number of calls deep. Each wakes every millisecond at that
 * depth and notes how long it was away, so that a tool which stops one thread at a time is seen as holding each
 * thread it stops, not only the one that happens to measure. */
#define _GNU_SOURCE
#include "StackTarget.h"

#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <time.h>

enum {
    maxWideThreads = 1024,
    maxHolds = 512,
};
/* A thread wakes every beat; a wake later than that by more than holdNanoseconds counts as a hold, from when it
 * should have woken until it did. A debugger that stops one thread at a time holds each for well under a
 * millisecond, so the bound is low; what the machine's own scheduling adds shows with no tool running. A stop
 * that ends before the thread was due to wake costs it nothing and is not seen. */
static long long beatNanoseconds = 1000000;
static const long long holdNanoseconds = 250000;

struct Hold {
    long long start;
    long long end;
};

/* What one thread saw since the last report. */
struct Beats {
    pthread_mutex_t mutex;
    long long longestGap;
    struct Hold holds[maxHolds];
    int holdCount;
};

static int wideDepth;
static int wideCount;
static struct Beats beats[maxWideThreads];
volatile int wideSink;

static long long nowNanoseconds(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000ll + now.tv_nsec;
}

static void noteWake(struct Beats* mine, long long last, long long now)
{
    long long expected = last + beatNanoseconds;
    pthread_mutex_lock(&mine->mutex);
    if (now - last > mine->longestGap)
        mine->longestGap = now - last;
    if (now - expected > holdNanoseconds) {
        /* Out of room, the last hold stretches to cover the rest: the span is overstated, never missed. */
        if (mine->holdCount == maxHolds)
            mine->holds[maxHolds - 1].end = now;
        else
            mine->holds[mine->holdCount++] = (struct Hold) { expected, now };
    }
    pthread_mutex_unlock(&mine->mutex);
}

/* Waits on a descriptor that never becomes readable, a millisecond at a time, noting each wake. */
__attribute__((noinline)) static void beatInPoll(struct Beats* mine)
{
    struct pollfd never = { blockingFd, POLLIN, 0 };
    const struct timespec beat = { beatNanoseconds / 1000000000, beatNanoseconds % 1000000000 };
    prctl(PR_SET_TIMERSLACK, 1ul); /* wakes on time, not up to 50 microseconds late */
    arrived();
    long long last = nowNanoseconds();
    for (;;) {
        ppoll(&never, 1, &beat, 0); /* call:beatInPoll */
        long long now = nowNanoseconds();
        noteWake(mine, last, now);
        last = now;
    }
}

__attribute__((noinline)) static void wideCall(int depth, struct Beats* mine)
{
    if (depth > 1)
        wideCall(depth - 1, mine);
    else
        beatInPoll(mine);
    wideSink = depth; /* no tail call */
}

static void* wideThread(void* unused)
{
    (void)unused;
    static int next;
    int slot = __atomic_fetch_add(&next, 1, __ATOMIC_RELAXED);
    wideCall(wideDepth, &beats[slot]);
    return 0;
}

int startWideThreads(int count, int depth, int beatMicroseconds)
{
    static char names[maxWideThreads][16];
    wideDepth = depth;
    if (beatMicroseconds > 0)
        beatNanoseconds = beatMicroseconds * 1000ll;
    wideCount = count < maxWideThreads ? count : maxWideThreads;
    for (int i = 0; i < wideCount; ++i) {
        pthread_mutex_init(&beats[i].mutex, 0);
        snprintf(names[i], sizeof names[i], "wide-%d", i);
        startThread(names[i], wideThread);
    }
    return wideCount;
}

static int byStart(const void* a, const void* b)
{
    long long x = ((const struct Hold*)a)->start, y = ((const struct Hold*)b)->start;
    return (x > y) - (x < y);
}

void takeWideGaps(long long* longestGap, long long* heldSpan)
{
    static struct Hold all[maxWideThreads * maxHolds];
    size_t count = 0;
    *longestGap = 0;
    for (int i = 0; i < wideCount; ++i) {
        pthread_mutex_lock(&beats[i].mutex);
        if (beats[i].longestGap > *longestGap)
            *longestGap = beats[i].longestGap;
        for (int h = 0; h < beats[i].holdCount; ++h)
            all[count++] = beats[i].holds[h];
        beats[i].longestGap = 0;
        beats[i].holdCount = 0;
        pthread_mutex_unlock(&beats[i].mutex);
    }
    /* The union of every thread's holds: the time during which at least one thread was held. */
    qsort(all, count, sizeof all[0], byStart);
    *heldSpan = 0;
    long long coveredTo = 0;
    for (size_t i = 0; i < count; ++i) {
        long long start = all[i].start > coveredTo ? all[i].start : coveredTo;
        if (all[i].end > start)
            *heldSpan += all[i].end - start;
        if (all[i].end > coveredTo)
            coveredTo = all[i].end;
    }
}
