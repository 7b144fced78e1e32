// zorcorpse-sample-target: a process to inspect. It parks named threads in functions of its own, keeps a word of
// known value at a known address and another in a page excluded from core dumps, exports a function, and says
// where all of them are, one "key value..." line each on standard output, then "ready". It runs until its
// standard input ends.
//
//   --seccomp   run under a seccomp filter (which allows everything), to show what a filter does to snapshots
#include <dlfcn.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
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
    if (argc > 1 && std::strcmp(argv[1], "--seccomp") == 0 && !installSeccompFilter()) {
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

    pthread_t workers[workerCount];
    for (int index = 0; index < workerCount; ++index) {
        if (pthread_create(&workers[index], nullptr, parkWorker, nullptr) != 0) {
            std::perror("zorcorpse-sample-target: pthread_create");
            return 1;
        }
        char name[16];
        std::snprintf(name, sizeof name, "sample-worker-%d", index + 1);
        pthread_setname_np(workers[index], name);
    }
    pthread_mutex_lock(&parkMutex);
    while (parkedCount < workerCount)
        pthread_cond_wait(&parkCondition, &parkMutex);
    pthread_mutex_unlock(&parkMutex);

    std::printf("pid %d\n", static_cast<int>(getpid()));
    std::printf("word %p 0x%" PRIx64 "\n", static_cast<void*>(const_cast<uint64_t*>(&sampleWord)), sampleWord);
    std::printf("undumped %p 0x%" PRIx64 "\n", page, unDumpedWord);
    std::printf("function %p\n", dlsym(RTLD_DEFAULT, "zorcorpse_sample_function"));
    std::printf("ready\n");

    waitForEndOfInput();
    return 0;
}
