// A capture of this process's threads, checked against what each thread knows of itself: where its stack is, the
// signal stack a handler runs on and the stack it interrupted, a stack deeper than a thread's bound, and that
// nothing but stacks and the vDSO can be read from it.
#include <details/ThreadCapture.h>

#include "corpse/CorpseProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>
#include <vector>

namespace Zor::Corpse {
namespace {

// A thread that parks in a handler running on its own signal stack until told to go, and says where both of its
// stacks were.
struct SignalStackThread {
    static inline std::atomic<uint64_t> interruptedStackPointer { 0 };
    static inline std::atomic<uint64_t> handlerStackPointer { 0 };
    static inline std::atomic<bool> release { false };
    static inline std::atomic<pid_t> tid { 0 };

    static void handler(int, siginfo_t*, void* context)
    {
        auto* user = static_cast<ucontext_t*>(context);
        interruptedStackPointer = uint64_t(user->uc_mcontext.gregs[REG_RSP]);
        volatile char here = 0;
        handlerStackPointer = uint64_t(uintptr_t(&here));
        while (!release)
            ::usleep(1000);
    }

    static void* run(void*)
    {
        std::vector<uint8_t> alternate(256 * 1024);
        stack_t stack {};
        stack.ss_sp = alternate.data();
        stack.ss_size = alternate.size();
        ::sigaltstack(&stack, nullptr);
        tid = pid_t(::syscall(SYS_gettid));
        ::raise(SIGUSR2);
        stack.ss_flags = SS_DISABLE;
        ::sigaltstack(&stack, nullptr);
        return nullptr;
    }
};

// A thread whose stack runs deeper than one thread's capture may take.
struct DeepThread {
    static inline std::atomic<bool> deep { false };
    static inline std::atomic<bool> release { false };
    static inline std::atomic<pid_t> tid { 0 };

    [[gnu::noinline]] static void descend(int levels)
    {
        volatile char frame[64 * 1024];
        frame[0] = char(levels);
        if (levels)
            descend(levels - 1);
        else {
            deep = true;
            while (!release)
                ::usleep(1000);
        }
        frame[1] = frame[0];
    }

    static void* run(void*)
    {
        tid = pid_t(::syscall(SYS_gettid));
        descend(40); // 2.5 MiB
        return nullptr;
    }
};

TEST(ThreadCapture, HoldsEveryStackFromItsPointerWithTheSignalStackAndCutsADeepOne)
{
    struct sigaction action {};
    action.sa_sigaction = SignalStackThread::handler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ASSERT_EQ(::sigaction(SIGUSR2, &action, nullptr), 0);
    pthread_t signalled, deep;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 8 << 20);
    ASSERT_EQ(pthread_create(&signalled, nullptr, SignalStackThread::run, nullptr), 0);
    ASSERT_EQ(pthread_create(&deep, &attributes, DeepThread::run, nullptr), 0);
    while (!SignalStackThread::handlerStackPointer || !DeepThread::deep)
        ::usleep(1000);

    RefPtr<Process> process = Process::create(::getpid());
    ASSERT_TRUE(process->attach());
    std::string error;
    std::unique_ptr<ThreadCapture> capture = ThreadCapture::take(*process, error);
    SignalStackThread::release = true;
    DeepThread::release = true;
    pthread_join(signalled, nullptr);
    pthread_join(deep, nullptr);
    ASSERT_TRUE(capture) << error;

    const ThreadCapture::CapturedThread* onSignalStack = capture->thread(uint64_t(SignalStackThread::tid.load()));
    ASSERT_TRUE(onSignalStack);
    EXPECT_TRUE(onSignalStack->cut.empty()) << onSignalStack->cut;
    uint64_t word = 0;
    EXPECT_EQ(capture->read(onSignalStack->registers.rsp, &word, sizeof word), sizeof word);
    EXPECT_EQ(capture->read(SignalStackThread::handlerStackPointer, &word, sizeof word), sizeof word);
    // The stack the signal came to, which only the signal frame names.
    EXPECT_EQ(capture->read(SignalStackThread::interruptedStackPointer, &word, sizeof word), sizeof word);

    const ThreadCapture::CapturedThread* deepOne = capture->thread(uint64_t(DeepThread::tid.load()));
    ASSERT_TRUE(deepOne);
    EXPECT_NE(deepOne->cut.find("the bound of one thread"), std::string::npos) << deepOne->cut;
    EXPECT_EQ(capture->read(deepOne->registers.rsp, &word, sizeof word), sizeof word);
    uint64_t beyond = deepOne->registers.rsp + (2 << 20);
    EXPECT_EQ(capture->read(beyond, &word, sizeof word), 0u);
    EXPECT_NE(capture->whyNotCaptured(beyond).find("the bound of one thread"), std::string::npos);

    // This process's own data is memory, not a stack: it is not there.
    static uint64_t data = 42;
    EXPECT_EQ(capture->read(uint64_t(uintptr_t(&data)), &word, sizeof word), 0u);
    EXPECT_NE(capture->whyNotCaptured(uint64_t(uintptr_t(&data))).find("outside"), std::string::npos);

    std::vector<RegionDetails> regions = capture->regions();
    auto vdso = std::find_if(regions.begin(), regions.end(), [](const RegionDetails& region) { return region.path == "[vdso]"; });
    ASSERT_NE(vdso, regions.end());
    std::vector<uint8_t> vdsoBytes(vdso->size());
    EXPECT_EQ(capture->read(vdso->start, vdsoBytes.data(), vdsoBytes.size()), vdsoBytes.size());
    EXPECT_EQ(std::memcmp(vdsoBytes.data(), reinterpret_cast<const void*>(vdso->start), vdsoBytes.size()), 0);
    EXPECT_GE(capture->pauseNanoseconds(), capture->freezeNanoseconds() + capture->captureNanoseconds());
}

} // namespace
} // namespace Zor::Corpse
