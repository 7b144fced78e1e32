// zor-corpse-test-target: a process for the corpse tests to freeze. It runs threads with known names, holds a word
// of known contents beside a page without access and a hole, and counts what its blocking calls return, so that
// a test can see whether a snapshot disturbed it. Commands come one per line on standard input; answers and the
// first report go one per line to standard output.
//
//   --megabytes N   N MiB of private memory, every page written (--huge: asking for transparent huge pages)
//   --idle N        N more threads that sleep, waking ten times a second as the idle threads of a pool do
//   --spin          the heartbeat spins instead of sleeping between beats
//   --seccomp       runs under a seccomp filter that allows everything
//   --signals       signals itself all the time: SIGUSR1, and a queued real-time signal that it counts as sent and as
//                   handled, both handled by the main thread and one that waits for them; the command quiet-signals
//                   stops the sending
//   --main-exits    the main thread ends early (pthread_exit); another thread answers the commands
//   --timed-waits   threads wait in calls that fail with EINTR after any stop: epoll_wait, sigtimedwait, and recv
//                   under SO_RCVTIMEO
//   --waiter KIND   a thread waits for any child of the process (KIND plain: waitpid(-1, 0); all: with __WALL)
//                   beside a child of its own that never ends; any other child it reaps counts as reaped
//   --registers     the main thread holds known values in its registers (general, SSE and AVX) across sleeps
//                   and counts the rounds where one came back changed or the sleep failed; another thread answers
//                   the commands
//   --stack-past-end  a thread blocks on a stack in a shared memory-file mapping twice the file's size: above its
//                   frames the mapping reaches past the file's end, where no read gets any bytes
//   --never-reaps   this process only starts the real target as its child (with the other arguments) and never
//                   waits for anything: an init of a PID namespace that leaves zombies where they fall
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint64_t initialWord = 0x5a4f52434f525053ull;

std::atomic<uint64_t> heartbeats { 0 };
std::atomic<uint64_t> longestGap { 0 };
std::atomic<uint64_t> lastBeat { 0 };
std::atomic<uint64_t> gapsSince { 0 }; // gaps are counted from here on
std::atomic<uint64_t> sleeps { 0 };
std::atomic<uint64_t> failures { 0 }; // any blocking call that returned an error it should not have
std::atomic<int> lastFailureErrno { 0 };
std::atomic<uint64_t> interrupted { 0 }; // failures with EINTR, counted apart as well
std::atomic<uint64_t> registersChanged { 0 }; // rounds of the --registers thread that came back otherwise
std::atomic<uint64_t> handled { 0 };
std::atomic<uint64_t> queuedSent { 0 };
std::atomic<uint64_t> queuedHandled { 0 };
std::atomic<bool> signalsQuiet { false };
std::atomic<uint64_t> reaped { 0 }; // children the waiter reaped that the process never made
std::atomic<bool> spin { false };
volatile uint64_t* word = nullptr; // the word of known contents
int idlePipe[2];

uint64_t now()
{
    timespec time {};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return uint64_t(time.tv_sec) * 1000000000u + uint64_t(time.tv_nsec);
}

void fail(int error)
{
    lastFailureErrno = error;
    ++failures;
    interrupted += error == EINTR;
}

std::atomic<int> threadsNamed { 0 };

// Every thread names itself first; the process reports itself ready once all have.
void named(const char* name)
{
    pthread_setname_np(pthread_self(), name);
    ++threadsNamed;
}

// The time from the later of the last beat and the last reset until now; either may have moved past now meanwhile.
uint64_t gapUntil(uint64_t current)
{
    uint64_t since = std::max(lastBeat.load(), gapsSince.load());
    return current > since ? current - since : 0;
}

void noteGap(uint64_t gap)
{
    uint64_t longest = longestGap.load();
    while (gap > longest && !longestGap.compare_exchange_weak(longest, gap)) { }
}

// The gap still open now counts too: a heartbeat that has not come back yet has the longest gap of all.
uint64_t longestGapSoFar()
{
    noteGap(gapUntil(now()));
    return longestGap.load();
}

void resetGap()
{
    gapsSince = now();
    longestGap = 0;
}

void heartbeat()
{
    named("zor-heartbeat");
    lastBeat = now();
    for (;;) {
        if (!spin) {
            timespec pause { 0, 100000 };
            if (nanosleep(&pause, nullptr) != 0)
                fail(errno);
        }
        uint64_t current = now();
        noteGap(gapUntil(current));
        lastBeat = current;
        ++heartbeats;
    }
}

void reader()
{
    named("zor-reader");
    char byte;
    for (;;) {
        // Nobody ever writes: this read only returns if something disturbed it.
        ssize_t got = read(idlePipe[0], &byte, 1);
        fail(got < 0 ? errno : 0);
    }
}

void sleeper(const char* name, long nanoseconds)
{
    named(name);
    for (;;) {
        timespec pause { 0, nanoseconds };
        if (clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr) != 0)
            fail(errno);
        ++sleeps;
    }
}

constexpr size_t pastEndFileBytes = 64 * 1024;
ucontext_t pastEndHome;
ucontext_t pastEndBlocked;

void blockOnPastEndStack()
{
    named("zor-past-end");
    char byte;
    for (;;) {
        ssize_t got = read(idlePipe[0], &byte, 1);
        fail(got < 0 ? errno : 0);
    }
}

void onStackPastEnd()
{
    int file = memfd_create("zor-past-end", MFD_CLOEXEC);
    void* stack = file < 0 || ftruncate(file, pastEndFileBytes) != 0
        ? MAP_FAILED
        : mmap(nullptr, 2 * pastEndFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
    if (stack == MAP_FAILED) {
        fail(errno);
        return;
    }
    // The frames near the file's end, so that a read from the stack pointer up crosses it within its first page.
    getcontext(&pastEndBlocked);
    pastEndBlocked.uc_stack.ss_sp = stack;
    pastEndBlocked.uc_stack.ss_size = pastEndFileBytes - 512;
    pastEndBlocked.uc_link = nullptr;
    makecontext(&pastEndBlocked, blockOnPastEndStack, 0);
    swapcontext(&pastEndHome, &pastEndBlocked);
}

void poller(int epoll)
{
    named("zor-poller");
    for (;;) {
        epoll_event ready[1];
        if (epoll_wait(epoll, ready, 1, -1) != 0)
            fail(errno);
    }
}

void timedWaiter(int epoll)
{
    // Each waits much longer than any test; a timeout is no failure, EINTR is.
    std::thread([epoll] {
        named("zor-epoll-wait");
        for (;;) {
            epoll_event ready[1];
            if (epoll_wait(epoll, ready, 1, 600000) < 0)
                fail(errno);
        }
    }).detach();
    std::thread([] {
        named("zor-sigtimedwait");
        sigset_t usr2;
        sigemptyset(&usr2);
        sigaddset(&usr2, SIGUSR2);
        pthread_sigmask(SIG_BLOCK, &usr2, nullptr);
        for (;;) {
            timespec limit { 600, 0 };
            if (sigtimedwait(&usr2, nullptr, &limit) < 0 && errno != EAGAIN)
                fail(errno);
        }
    }).detach();
    int pair[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    timeval limit { 600, 0 };
    setsockopt(pair[0], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    named("zor-recv");
    for (;;) {
        char byte;
        if (recv(pair[0], &byte, 1, 0) < 0 && errno != EAGAIN)
            fail(errno);
    }
}

void waiter(int flags)
{
    pid_t own = fork();
    if (own == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;)
            pause();
    }
    named("zor-waiter");
    for (;;) {
        int status = 0;
        pid_t child = waitpid(-1, &status, flags);
        if (child > 0 && child != own)
            ++reaped;
        else if (child < 0 && errno != EINTR)
            usleep(1000); // ECHILD: nothing to wait for, as it should be once its own child is gone
    }
}

// Starts the real target as a child, passing on everything but our own flag, and never reaps anything.
[[noreturn]] void startTargetAndNeverReap(char** argv)
{
    std::vector<char*> arguments;
    for (char** argument = argv; *argument; ++argument) {
        if (std::string(*argument) != "--never-reaps")
            arguments.push_back(*argument);
    }
    arguments.push_back(nullptr);
    if (fork() == 0) {
        execv("/proc/self/exe", arguments.data());
        _exit(127);
    }
    // Whatever ends below us stays a zombie; the standard streams are the target's alone.
    close(STDIN_FILENO);
    close(STDOUT_FILENO);
    for (;;)
        pause();
}

void countSignal(int)
{
    ++handled;
}

void countQueuedSignal(int)
{
    ++queuedHandled;
}

// The signals this process sends itself with --signals.
sigset_t countedSignals()
{
    sigset_t counted;
    sigemptyset(&counted);
    sigaddset(&counted, SIGUSR1);
    sigaddset(&counted, SIGRTMIN);
    return counted;
}

void signaller()
{
    named("zor-signaller");
    for (;;) {
        if (!signalsQuiet) {
            kill(getpid(), SIGUSR1);
            // Counted first, so that it is never handled before it is counted; a real-time signal is queued, one
            // delivery per signal sent.
            ++queuedSent;
            if (sigqueue(getpid(), SIGRTMIN, sigval {}) != 0)
                --queuedSent;
        }
        timespec pause { 0, 100000 };
        nanosleep(&pause, nullptr);
    }
}

void receiver()
{
    named("zor-receiver");
    sigset_t counted = countedSignals();
    pthread_sigmask(SIG_UNBLOCK, &counted, nullptr);
    for (;;)
        pause(); // returns after each handler: expected, not a failure
}

// The calling thread waits for a vfork child, which the kernel lets nothing interrupt but a fatal signal.
void holdInVfork(unsigned milliseconds, bool killParent)
{
    std::thread([milliseconds, killParent] {
        named("zor-vforker");
        pid_t parent = getpid();
        pid_t child = vfork();
        if (child == 0) {
            static const char line[] = "vforked\n";
            [[maybe_unused]] ssize_t ignored = write(STDOUT_FILENO, line, sizeof line - 1);
            timespec pause { time_t(milliseconds / 1000), long(milliseconds % 1000) * 1000000 };
            nanosleep(&pause, nullptr);
            if (killParent)
                kill(parent, SIGKILL);
            _exit(0);
        }
        waitpid(child, nullptr, 0);
    }).detach();
}

uint64_t timeFork()
{
    uint64_t start = now();
    pid_t child = fork();
    if (child == 0)
        _exit(0);
    uint64_t took = now() - start;
    waitpid(child, nullptr, 0);
    return took;
}

// Commands, one per line on standard input, until it ends; the exit status the process ends with.
int serve()
{
    char line[256];
    while (fgets(line, sizeof line, stdin)) {
        unsigned long long value = 0;
        if (sscanf(line, "write %llx", &value) == 1) {
            *word = value;
            printf("ok\n");
        } else if (strncmp(line, "stats", 5) == 0) {
            printf("heartbeats=%" PRIu64 " sleeps=%" PRIu64 " failures=%" PRIu64 " errno=%d gap=%" PRIu64
                   " signals=%" PRIu64 " reaped=%" PRIu64 " interrupted=%" PRIu64 " changed=%" PRIu64
                   " queued-sent=%" PRIu64 " queued-handled=%" PRIu64 "\n",
                heartbeats.load(), sleeps.load(), failures.load(), lastFailureErrno.load(), longestGapSoFar(),
                handled.load(), reaped.load(), interrupted.load(), registersChanged.load(), queuedSent.load(),
                queuedHandled.load());
        } else if (strncmp(line, "quiet-signals", 13) == 0) {
            signalsQuiet = true;
            printf("ok\n");
        } else if (strncmp(line, "reset-gap", 9) == 0) {
            resetGap();
            printf("ok\n");
        } else if (strncmp(line, "fork", 4) == 0) {
            printf("fork=%" PRIu64 "\n", timeFork());
        } else if (sscanf(line, "vfork-sleep %llu", &value) == 1) {
            holdInVfork(unsigned(value), false);
        } else if (sscanf(line, "vfork-kill %llu", &value) == 1) {
            holdInVfork(unsigned(value), true);
        } else if (strncmp(line, "quit", 4) == 0) {
            return 0;
        } else {
            printf("unknown\n");
        }
    }
    // Standard input closed: if the blocking read there failed rather than ended, say so.
    return ferror(stdin) ? 3 : 0;
}

// Commands served by a thread other than the main one. Its first allocation (the buffer of standard input) makes
// it a malloc arena of its own, two mappings: made before it counts as named, so that all the process maps is there
// once it reports ready, and a census taken then is the one it keeps.
[[noreturn]] void serveInThread()
{
    void* volatile first = std::malloc(1);
    std::free(first);
    named("zor-commands");
    std::exit(serve());
}

// One round: known values in the registers a system call keeps, a 1 ms sleep, and a check of every one.
bool registersHeldAcrossASleep(bool avx)
{
    // In static storage, addressed without a register: the call leaves the compiler none to spare.
    static const timespec pause { 0, 1000000 };
    static const timespec* pausePointer = &pause;
    static uint64_t wrong, withAvx;
    static long result;
    wrong = 0;
    withAvx = avx;
    result = 0;
    asm volatile(
        "movabs $0x0123456789abcdef, %%rbx\n\t"
        "mov %%rbx, %%rdx\n\t not %%rdx\n\t"
        "mov %%rbx, %%r8\n\t rol $8, %%r8\n\t"
        "mov %%rbx, %%r9\n\t rol $16, %%r9\n\t"
        "mov %%rbx, %%r10\n\t rol $24, %%r10\n\t"
        "mov %%rbx, %%r12\n\t rol $32, %%r12\n\t"
        "mov %%rbx, %%r13\n\t rol $40, %%r13\n\t"
        "mov %%rbx, %%r14\n\t rol $48, %%r14\n\t"
        "mov %%rbx, %%r15\n\t rol $56, %%r15\n\t"
        "movq %%rdx, %%xmm7\n\t movq %%r8, %%xmm6\n\t punpcklqdq %%xmm6, %%xmm7\n\t"
        "cmpq $0, %[avx]\n\t jz 1f\n\t"
        "vinsertf128 $1, %%xmm7, %%ymm7, %%ymm7\n\t vpermilps $0x1b, %%ymm7, %%ymm7\n\t"
        "1:\n\t"
        "mov %[pause], %%rdi\n\t xor %%esi, %%esi\n\t mov $35, %%eax\n\t syscall\n\t"
        "mov %%rax, %[result]\n\t"
        "movabs $0x0123456789abcdef, %%rax\n\t"
        "xor %%rax, %%rbx\n\t or %%rbx, %[wrong]\n\t"
        "mov %%rax, %%rcx\n\t not %%rcx\n\t xor %%rcx, %%rdx\n\t or %%rdx, %[wrong]\n\t"
        "mov %%rax, %%rcx\n\t rol $8, %%rcx\n\t xor %%rcx, %%r8\n\t or %%r8, %[wrong]\n\t"
        "mov %%rax, %%rcx\n\t rol $16, %%rcx\n\t xor %%rcx, %%r9\n\t or %%r9, %[wrong]\n\t"
        "mov %%rax, %%rcx\n\t rol $24, %%rcx\n\t xor %%rcx, %%r10\n\t or %%r10, %[wrong]\n\t"
        "mov %%rax, %%rcx\n\t rol $32, %%rcx\n\t xor %%rcx, %%r12\n\t or %%r12, %[wrong]\n\t"
        "mov %%rax, %%rcx\n\t rol $40, %%rcx\n\t xor %%rcx, %%r13\n\t or %%r13, %[wrong]\n\t"
        "mov %%rax, %%rcx\n\t rol $48, %%rcx\n\t xor %%rcx, %%r14\n\t or %%r14, %[wrong]\n\t"
        "mov %%rax, %%rcx\n\t rol $56, %%rcx\n\t xor %%rcx, %%r15\n\t or %%r15, %[wrong]\n\t"
        "cmpq $0, %[avx]\n\t jz 2f\n\t"
        "vpermilps $0x1b, %%ymm7, %%ymm7\n\t vextractf128 $1, %%ymm7, %%xmm6\n\t"
        "movq %%xmm6, %%rcx\n\t not %%rax\n\t xor %%rax, %%rcx\n\t or %%rcx, %[wrong]\n\t not %%rax\n\t"
        "vzeroupper\n\t"
        "2:\n\t"
        "movq %%xmm7, %%rcx\n\t not %%rax\n\t xor %%rax, %%rcx\n\t or %%rcx, %[wrong]\n\t not %%rax\n\t"
        "movhlps %%xmm7, %%xmm6\n\t movq %%xmm6, %%rcx\n\t rol $8, %%rax\n\t xor %%rax, %%rcx\n\t"
        "or %%rcx, %[wrong]\n\t"
        : [wrong] "+m"(wrong), [result] "=m"(result)
        : [pause] "m"(pausePointer), [avx] "m"(withAvx)
        : "rax", "rbx", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "xmm6",
        "xmm7", "memory", "cc");
    return wrong == 0 && result == 0;
}

[[noreturn]] void holdRegisters()
{
    named("zor-registers");
    bool avx = __builtin_cpu_supports("avx");
    for (;;) {
        if (!registersHeldAcrossASleep(avx))
            ++registersChanged;
    }
}

} // namespace

int main(int argc, char** argv)
{
    size_t megabytes = 0;
    int idle = 0;
    bool huge = false;
    bool seccomp = false;
    bool signals = false;
    bool mainExits = false;
    bool timedWaits = false;
    bool holdsRegisters = false;
    bool stackPastEnd = false;
    int waitFlags = -1;
    for (int index = 1; index < argc; ++index) {
        std::string argument = argv[index];
        if (argument == "--megabytes" && index + 1 < argc)
            megabytes = std::strtoul(argv[++index], nullptr, 10);
        else if (argument == "--idle" && index + 1 < argc)
            idle = std::atoi(argv[++index]);
        else if (argument == "--spin")
            spin = true;
        else if (argument == "--huge")
            huge = true;
        else if (argument == "--seccomp")
            seccomp = true;
        else if (argument == "--signals")
            signals = true;
        else if (argument == "--main-exits")
            mainExits = true;
        else if (argument == "--timed-waits")
            timedWaits = true;
        else if (argument == "--registers")
            holdsRegisters = true;
        else if (argument == "--waiter" && index + 1 < argc)
            waitFlags = std::string(argv[++index]) == "all" ? __WALL : 0;
        else if (argument == "--stack-past-end")
            stackPastEnd = true;
        else if (argument == "--never-reaps")
            startTargetAndNeverReap(argv);
        // Anything else (a tag that names this process for the test) is ignored.
    }
    signal(SIGPIPE, SIG_IGN);
    if (seccomp) {
        sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
        sock_fprog program { 1, &allow };
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            return 1;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (pipe2(idlePipe, O_CLOEXEC) != 0)
        return 1;

    long page = sysconf(_SC_PAGESIZE);
    // A guard, the word's page, a page without access, and a hole: the word's VMA is that one page, whatever the
    // allocator maps beside the area later (a page left unmapped below it could be filled and merged).
    auto* area = static_cast<uint8_t*>(mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (area == MAP_FAILED)
        return 1;
    mprotect(area, page, PROT_NONE);
    area += page;
    word = reinterpret_cast<volatile uint64_t*>(area + 64);
    *word = initialWord;
    mprotect(area + page, page, PROT_NONE);
    munmap(area + 2 * page, page);

    if (megabytes) {
        size_t size = megabytes << 20;
        void* bulk = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (bulk == MAP_FAILED)
            return 1;
        madvise(bulk, size, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
        memset(bulk, 0x5a, size);
    }

    // With --signals only the main thread and the receiver take its signals; the threads that count failures never do.
    sigset_t counted = countedSignals();
    if (signals) {
        struct sigaction action {};
        action.sa_handler = countSignal;
        action.sa_flags = SA_RESTART;
        sigaction(SIGUSR1, &action, nullptr);
        action.sa_handler = countQueuedSignal;
        sigaction(SIGRTMIN, &action, nullptr);
        pthread_sigmask(SIG_BLOCK, &counted, nullptr);
    }
    std::thread(heartbeat).detach();
    std::thread(reader).detach();
    std::thread(sleeper, "zor-sleeper", 1000000).detach();
    int epoll = epoll_create1(EPOLL_CLOEXEC);
    epoll_event event {};
    event.events = EPOLLIN;
    epoll_ctl(epoll, EPOLL_CTL_ADD, idlePipe[0], &event);
    std::thread(poller, epoll).detach();
    for (int index = 0; index < idle; ++index)
        std::thread(sleeper, "zor-idle", 100000000).detach();
    if (signals) {
        std::thread(receiver).detach();
        std::thread(signaller).detach();
        pthread_sigmask(SIG_UNBLOCK, &counted, nullptr);
    }
    if (timedWaits)
        std::thread(timedWaiter, epoll).detach();
    if (waitFlags >= 0)
        std::thread(waiter, waitFlags).detach();
    if (stackPastEnd)
        std::thread(onStackPastEnd).detach();
    // Commands come to another thread, there before the first report, so that the process's threads are all there.
    if (holdsRegisters)
        std::thread(serveInThread).detach();
    int threads = 4 + idle + (signals ? 2 : 0) + (timedWaits ? 3 : 0) + (waitFlags >= 0 ? 1 : 0)
        + (holdsRegisters ? 1 : 0) + (stackPastEnd ? 1 : 0);
    while (threadsNamed < threads)
        sched_yield();

    printf("word=%" PRIxPTR " none=%" PRIxPTR " hole=%" PRIxPTR " value=%" PRIx64 "\n", uintptr_t(word),
        uintptr_t(area + page), uintptr_t(area + 2 * page), initialWord);
    printf("ready\n");
    if (holdsRegisters)
        holdRegisters();

    if (mainExits) {
        std::thread(serveInThread).detach();
        pthread_exit(nullptr);
    }
    return serve();
}
