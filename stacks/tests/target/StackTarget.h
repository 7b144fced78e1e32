/* The stack test target: threads that block at known depths, each chain in a source of its own where it needs
 * flags of its own. Each blocking call sits on a line marked "call:NAME", NAME being the function it is in, so
 * that a test finds the line a frame must show by reading the source. */
#ifndef ZOR_STACK_TARGET_H
#define ZOR_STACK_TARGET_H

/* A descriptor whose reads never end: the write end of its pipe stays open and is never written. */
extern int blockingFd;

/* Counts the calling thread as blocked: it is about to make the call it stays in. */
void arrived(void);
void blockInRead(void);
/* Starts a thread that names itself name, prints its line and runs start. */
void startThread(const char* name, void* (*start)(void*));

/* The optional sets of threads; each returns how many threads it started. */
int startHostileThreads(void);
/* Threads in code made at run time, with the perf map that names some of it. */
int startJitThreads(void);
/* Each wide thread wakes every beatMicroseconds (a millisecond when 0). */
int startWideThreads(int count, int depth, int beatMicroseconds);
/* Since the last call: the longest time any wide thread went between two of its wakes, and the time during which
 * at least one of them was held past its wake, in nanoseconds. */
void takeWideGaps(long long* longestGap, long long* heldSpan);

/* Frame pointers kept, no unwind tables: only the frame-pointer fallback can unwind these. */
void* noUnwindTablesChain(void*);
/* The same, below a leaf that keeps neither call frame information nor a frame pointer. */
void* bareLeafChain(void*);
/* No frame pointers: only the call frame information can unwind these. */
void* noFramePointerChain(void*);

#endif
