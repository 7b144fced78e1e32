// zorcorpse-sample-target: a process to inspect. It parks named threads in functions of its own, keeps a word of
// known value at a known address and another in a page excluded from core dumps, exports a function, and says
// where all of them are, one "key value..." line each on standard output, then "ready". It runs until its
// standard input ends.
//
//   --seccomp       run under a seccomp filter (which allows everything), to show what a filter does to snapshots
//   --vectors       one more thread, which holds known values in its vector registers (ymm, or zmm and k) while it
//                   sleeps
//   --busy          three more threads that never sleep: one rewrites a buffer of 16 MiB over and over, every word
//                   of a pass holding the pass's number (1, 2, ...), and two spin
//   --megabytes N   N MiB more of private memory, every page written once
//   --past-end      two pages mapped of a file 16 bytes long: the second lies past the file's end, and no read of
//                   it can give its bytes
#include <dlfcn.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
// Exported, so that a symbol look-up finds it in the executable's dynamic symbol table.
__attribute__((visibility("default"), noinline)) void zorcorpse_sample_function();
}

namespace {

constexpr uint64_t knownWord = 0x5a6f72436f727073; // "sproCroZ" in memory
constexpr uint64_t unDumpedWord = 0x6e6f2d64756d7021;
constexpr int workerCount = 3;

volatile uint64_t sampleWord = knownWord;

pthread_mutex_t parkMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t parkCondition = PTHREAD_COND_INITIALIZER;
int parkedCount = 0;

__attribute__((noinline)) void waitForever()
{
    pthread_mutex_lock(&parkMutex);
    ++parkedCount;
    pthread_cond_broadcast(&parkCondition);
    for (;;)
        pthread_cond_wait(&parkCondition, &parkMutex);
}

__attribute__((noinline)) void* parkWorker(void*)
{
    waitForever();
    return nullptr;
}

volatile int vectorsHeld = 0;

// Every byte of the 16-byte quarter Q of zmmN holds 0x10 * N + Q + 1 for N below 16 (ymmN the two lower
// quarters), and 0x10 * (N - 16) + Q + 5 above; kN holds 0x0101 * (0xa0 + N). The thread sleeps in pause(2),
// called directly so that no library code can touch a vector register, which the kernel keeps.
struct VectorValues {
    alignas(64) uint8_t zmm[32][64];
    uint16_t k[8];
};

VectorValues knownVectorValues()
{
    VectorValues values {};
    for (int index = 0; index < 32; ++index) {
        for (int quarter = 0; quarter < 4; ++quarter) {
            int value = index < 16 ? 0x10 * index + quarter + 1 : 0x10 * (index - 16) + quarter + 5;
            std::memset(values.zmm[index] + 16 * quarter, value, 16);
        }
    }
    for (int index = 0; index < 8; ++index)
        values.k[index] = static_cast<uint16_t>(0x0101 * (0xa0 + index));
    return values;
}

#define SAMPLE_LOAD_YMM(n) "vmovdqa " #n "*64(%[zmm]), %%ymm" #n "\n"
#define SAMPLE_LOAD_ZMM(n) "vmovdqa64 " #n "*64(%[zmm]), %%zmm" #n "\n"
#define SAMPLE_LOAD_K(n) "kmovw " #n "*2(%[k]), %%k" #n "\n"
#define SAMPLE_PAUSE_FOREVER "movl $1, %[held]\n 1: mov %[pause], %%eax\n syscall\n jmp 1b\n"

__attribute__((target("avx"))) void holdYmm(const VectorValues& values)
{
    asm volatile(
        SAMPLE_LOAD_YMM(0) SAMPLE_LOAD_YMM(1) SAMPLE_LOAD_YMM(2) SAMPLE_LOAD_YMM(3)
        SAMPLE_LOAD_YMM(4) SAMPLE_LOAD_YMM(5) SAMPLE_LOAD_YMM(6) SAMPLE_LOAD_YMM(7)
        SAMPLE_LOAD_YMM(8) SAMPLE_LOAD_YMM(9) SAMPLE_LOAD_YMM(10) SAMPLE_LOAD_YMM(11)
        SAMPLE_LOAD_YMM(12) SAMPLE_LOAD_YMM(13) SAMPLE_LOAD_YMM(14) SAMPLE_LOAD_YMM(15)
        SAMPLE_PAUSE_FOREVER
        :
        : [zmm] "r"(values.zmm), [pause] "i"(SYS_pause), [held] "m"(vectorsHeld)
        : "rax", "rcx", "r11", "memory");
}

// With AVX-512 all 32 registers and the masks, whose places in the XSAVE area differ between processors.
__attribute__((target("avx512f"))) void holdZmm(const VectorValues& values)
{
    asm volatile(
        SAMPLE_LOAD_ZMM(0) SAMPLE_LOAD_ZMM(1) SAMPLE_LOAD_ZMM(2) SAMPLE_LOAD_ZMM(3)
        SAMPLE_LOAD_ZMM(4) SAMPLE_LOAD_ZMM(5) SAMPLE_LOAD_ZMM(6) SAMPLE_LOAD_ZMM(7)
        SAMPLE_LOAD_ZMM(8) SAMPLE_LOAD_ZMM(9) SAMPLE_LOAD_ZMM(10) SAMPLE_LOAD_ZMM(11)
        SAMPLE_LOAD_ZMM(12) SAMPLE_LOAD_ZMM(13) SAMPLE_LOAD_ZMM(14) SAMPLE_LOAD_ZMM(15)
        SAMPLE_LOAD_ZMM(16) SAMPLE_LOAD_ZMM(17) SAMPLE_LOAD_ZMM(18) SAMPLE_LOAD_ZMM(19)
        SAMPLE_LOAD_ZMM(20) SAMPLE_LOAD_ZMM(21) SAMPLE_LOAD_ZMM(22) SAMPLE_LOAD_ZMM(23)
        SAMPLE_LOAD_ZMM(24) SAMPLE_LOAD_ZMM(25) SAMPLE_LOAD_ZMM(26) SAMPLE_LOAD_ZMM(27)
        SAMPLE_LOAD_ZMM(28) SAMPLE_LOAD_ZMM(29) SAMPLE_LOAD_ZMM(30) SAMPLE_LOAD_ZMM(31)
        SAMPLE_LOAD_K(0) SAMPLE_LOAD_K(1) SAMPLE_LOAD_K(2) SAMPLE_LOAD_K(3)
        SAMPLE_LOAD_K(4) SAMPLE_LOAD_K(5) SAMPLE_LOAD_K(6) SAMPLE_LOAD_K(7)
        SAMPLE_PAUSE_FOREVER
        :
        : [zmm] "r"(values.zmm), [k] "r"(values.k), [pause] "i"(SYS_pause), [held] "m"(vectorsHeld)
        : "rax", "rcx", "r11", "memory");
}

void* holdVectors(void*)
{
    static const VectorValues values = knownVectorValues();
    if (__builtin_cpu_supports("avx512f"))
        holdZmm(values);
    else
        holdYmm(values);
    return nullptr;
}

constexpr size_t busyBufferBytes = 16 << 20;
volatile uint64_t* busyBuffer = nullptr;

// Each pass writes its number into every word, first to last: a copy taken at one instant holds the words of one
// pass, or the first words of a pass and the rest of the one before.
__attribute__((noinline)) void* rewriteBuffer(void*)
{
    for (uint64_t pass = 1;; ++pass) {
        for (size_t index = 0; index < busyBufferBytes / sizeof(uint64_t); ++index)
            busyBuffer[index] = pass;
    }
    return nullptr;
}

__attribute__((noinline)) void* spin(void*)
{
    volatile uint64_t turns = 0;
    for (;;)
        turns = turns + 1;
    return nullptr;
}

bool startThread(void* (*body)(void*), const char* name)
{
    pthread_t thread;
    if (pthread_create(&thread, nullptr, body, nullptr) != 0) {
        std::perror("zorcorpse-sample-target: pthread_create");
        return false;
    }
    pthread_setname_np(thread, name);
    return true;
}

__attribute__((noinline)) void waitForEndOfInput()
{
    char buffer[256];
    while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) { }
}

bool installSeccompFilter()
{
    sock_filter allowAll[] = { BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW) };
    sock_fprog program { 1, allowAll };
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

} // namespace

void zorcorpse_sample_function()
{
    std::puts("zorcorpse_sample_function");
}

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    bool seccomp = false, vectors = false, busy = false, pastEnd = false;
    size_t megabytes = 0;
    for (int index = 1; index < argc; ++index) {
        seccomp |= std::strcmp(argv[index], "--seccomp") == 0;
        vectors |= std::strcmp(argv[index], "--vectors") == 0;
        busy |= std::strcmp(argv[index], "--busy") == 0;
        pastEnd |= std::strcmp(argv[index], "--past-end") == 0;
        if (std::strcmp(argv[index], "--megabytes") == 0 && index + 1 < argc)
            megabytes = std::strtoull(argv[++index], nullptr, 10);
    }
    if (seccomp && !installSeccompFilter()) {
        std::perror("zorcorpse-sample-target: seccomp");
        return 1;
    }
    pthread_setname_np(pthread_self(), "sample-main");

    long pageSize = sysconf(_SC_PAGESIZE);
    void* page = mmap(nullptr, static_cast<size_t>(pageSize), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED || madvise(page, static_cast<size_t>(pageSize), MADV_DONTDUMP) != 0) {
        std::perror("zorcorpse-sample-target: no page to exclude from dumps");
        return 1;
    }
    *static_cast<volatile uint64_t*>(page) = unDumpedWord;

    void* memory = nullptr;
    if (megabytes) {
        memory = mmap(nullptr, megabytes << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) {
            std::perror("zorcorpse-sample-target: no memory");
            return 1;
        }
        std::memset(memory, 0xa5, megabytes << 20);
    }

    char* pastEndPage = nullptr;
    if (pastEnd) {
        char shortFile[] = "/tmp/zorcorpse-sample-short.XXXXXX";
        int file = mkstemp(shortFile);
        if (file < 0 || unlink(shortFile) != 0 || ftruncate(file, 16) != 0) {
            std::perror("zorcorpse-sample-target: no short file");
            return 1;
        }
        void* mapped = mmap(nullptr, 2 * static_cast<size_t>(pageSize), PROT_READ, MAP_PRIVATE, file, 0);
        close(file);
        if (mapped == MAP_FAILED) {
            std::perror("zorcorpse-sample-target: the short file is not mapped");
            return 1;
        }
        pastEndPage = static_cast<char*>(mapped) + pageSize;
    }

    for (int index = 0; index < workerCount; ++index) {
        char name[16];
        std::snprintf(name, sizeof name, "sample-worker-%d", index + 1);
        if (!startThread(parkWorker, name))
            return 1;
    }
    if (vectors) {
        if (!startThread(holdVectors, "sample-vectors"))
            return 1;
        while (!vectorsHeld)
            usleep(1000);
    }
    if (busy) {
        busyBuffer = static_cast<volatile uint64_t*>(std::calloc(busyBufferBytes / sizeof(uint64_t), sizeof(uint64_t)));
        if (!busyBuffer || !startThread(rewriteBuffer, "sample-writer") || !startThread(spin, "sample-spin-1")
            || !startThread(spin, "sample-spin-2"))
            return 1;
    }
    pthread_mutex_lock(&parkMutex);
    while (parkedCount < workerCount)
        pthread_cond_wait(&parkCondition, &parkMutex);
    pthread_mutex_unlock(&parkMutex);

    std::printf("pid %d\n", static_cast<int>(getpid()));
    std::printf("word %p 0x%" PRIx64 "\n", static_cast<void*>(const_cast<uint64_t*>(&sampleWord)), sampleWord);
    std::printf("undumped %p 0x%" PRIx64 "\n", page, unDumpedWord);
    std::printf("function %p\n", dlsym(RTLD_DEFAULT, "zorcorpse_sample_function"));
    if (busy)
        std::printf("buffer %p %zu\n", static_cast<void*>(const_cast<uint64_t*>(busyBuffer)), busyBufferBytes);
    if (memory)
        std::printf("memory %p %zu\n", memory, megabytes << 20);
    if (pastEndPage)
        std::printf("pastEnd %p\n", static_cast<void*>(pastEndPage));
    std::printf("ready\n");

    waitForEndOfInput();
    return 0;
}
