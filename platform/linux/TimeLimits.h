// Every bound on a wait of a snapshot, the caller's and its helper's, in one table, outermost first. Each limit
// that holds others lists them, with how many times each may be spent inside it (TimeLimitsTest checks the sums):
// no outer wait gives up while the waits inside it may still end well.
//
// The helper bounds its whole snapshot by `report`: the freeze, the injected calls' waits and the wait for the
// corpse end by then whatever each one's own limit, so that however they add up the caller hears from the helper
// within `answer`. Only the short waits that put a thread back are spent past it.
#pragma once

#include <cstdint>
#include <span>

namespace Zor::Linux::TimeLimits {

// The caller.
constexpr uint64_t answer = 180000; // for the helper's report, from the helper's start
// For the helper to end once hung up. Its release may take longer (a corpse that gives back a huge copy): past it
// the helper is killed and the corpse, asleep in its parking loop, is left to a helper that only reaps it.
constexpr uint64_t hangUp = 10000;

// The helper's snapshot, from its start to its report.
constexpr uint64_t report = 120000;
constexpr uint64_t turn = 10000; // for other snapshots of the same process to finish
constexpr uint64_t freeze = 2000; // for every thread to stop
constexpr uint64_t sleepersFirst = 20; // for the sleeping threads to stop while the running ones run on
constexpr uint64_t quiet = 2; // without a stop, before every thread still stopping is asked again
// For threads interrupted but not yet stopped when the others are let go: while one of them stops within
// lateStop of the last, up to lateStops.
constexpr uint64_t lateStops = 500;
constexpr uint64_t lateStop = 50;
// An injected call: each attempt's wait for its end (a clone copies page tables: long for a huge process, never
// endless), then, interrupted, for it to stop; at most attempts of them, each after a signal delivered and
// settled (one more settle when the call fails, and one when the thread is let go from its own call).
constexpr uint64_t call = 60000;
constexpr uint64_t settle = 2000;
constexpr uint64_t attempts = 16;
// For the corpse to stop after its creation: the target's threads run on meanwhile, and only a new process that
// waits its turn for a processor takes long; on a loaded machine that can be seconds.
constexpr uint64_t corpseStop = 30000;
// For a process that fails the snapshot, to say it was ending.
constexpr uint64_t ending = 100;

// The release.
constexpr uint64_t releaseFreeze = 100; // a thread that does not stop soon is in no wait for children
// For the killed corpse's end to be reported. The wait4 that reaps it waits for that end within a call's bound.
constexpr uint64_t corpseEnd = 10000;

struct Part {
    const char* name;
    uint64_t milliseconds;
    uint64_t times;
};

struct Limit {
    const char* name;
    uint64_t milliseconds;
    std::span<const Part> inside;
};

// The calls injected while the report is due: the clone, and in the corpse the mmap and mprotect of its parking
// loop, the end of its restartable sequences, setsid, close_range, and the socketpair, recvmsg and two closes that
// pass it the caller's pidfd (which refuse signals: one attempt each; after one fails, none is made).
constexpr uint64_t callsInCorpse = 9;
constexpr Part answerHolds[] = {
    { "report", report, 1 },
    // Past the report's bound: the clone's settles, its interrupt, its failure's settle and its own settle ...
    { "settle", settle, attempts + 3 },
    // ... each corpse call's interrupt, the one failure's settle, and the late stops of a freeze that failed and of
    // the thaw.
    { "settle", settle, callsInCorpse + 1 },
    { "lateStops", lateStops, 2 },
    { "ending", ending, 1 },
};
// The longest path of a snapshot whose steps each take long but end within their own limits.
constexpr Part reportHolds[] = {
    { "turn", turn, 1 },
    { "freeze", freeze, 1 },
    { "lateStops", lateStops, 1 },
    { "call", call, 1 },
    { "corpseStop", corpseStop, 1 },
};
constexpr Part turnHolds[] = { { "freeze", freeze, 1 }, { "lateStops", lateStops, 1 } };
// The sleepers' wait is never more than half the freeze's, so that the running threads are always stopped too.
constexpr Part freezeHolds[] = { { "sleepersFirst", sleepersFirst, 2 }, { "quiet", quiet, 1 } };
constexpr Part lateStopsHolds[] = { { "lateStop", lateStop, 1 } };
constexpr Part callHolds[] = { { "settle", settle, 1 } };

constexpr Limit table[] = {
    { "answer", answer, answerHolds },
    { "report", report, reportHolds },
    { "turn", turn, turnHolds },
    { "freeze", freeze, freezeHolds },
    { "lateStops", lateStops, lateStopsHolds },
    { "call", call, callHolds },
};

} // namespace Zor::Linux::TimeLimits
