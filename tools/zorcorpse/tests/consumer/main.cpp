// Snapshots its own process, which runs one thread besides the main one, and prints how many threads it holds
// (the snapshot's details must list its regions) and whether the other thread's stack, which waits on a condition
// variable, was unwound to its first frame.
#include <corpse/CorpseSnapshot.h>
#include <corpse/Error.h>
#include <details/SnapshotDetails.h>
#include <stacks/Unwinder.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unistd.h>

int main()
{
    Zor::Corpse::Client::s_clientName = "consumer";
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool done = false;
    std::thread second([&] {
        std::unique_lock lock(mutex);
        started = true;
        changed.notify_all();
        changed.wait(lock, [&] { return done; });
    });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return started; });
    }

    int status = 1;
    RefPtr<Zor::Corpse::Process> process = Zor::Corpse::Process::create(getpid());
    if (process->attach()) {
        Zor::Corpse::Snapshot snapshot(std::move(process));
        if (snapshot.isValid() && !Zor::Corpse::SnapshotDetails(snapshot).regions().empty()) {
            std::printf("threads: %zu\n", snapshot.threads().size());
            // The thread that waits, not the one that takes the snapshot.
            const auto& threads = snapshot.threads();
            auto other = std::find_if(threads.begin(), threads.end(),
                [](const Zor::Corpse::Thread& thread) { return thread.id() != static_cast<uint64_t>(getpid()); });
            Zor::Stacks::ThreadStack stack = other == threads.end() ? Zor::Stacks::ThreadStack {}
                                                                    : Zor::Stacks::Unwinder(snapshot).unwind(*other);
            bool waits = std::any_of(stack.frames.begin(), stack.frames.end(),
                [](const Zor::Stacks::Frame& frame) { return frame.function.find("pthread_cond_wait") != std::string::npos; });
            std::printf("other thread's stack: %s\n", stack.isComplete() && waits ? "complete" : "incomplete");
            status = 0;
        }
    }

    {
        std::lock_guard lock(mutex);
        done = true;
    }
    changed.notify_all();
    second.join();
    return status;
}
