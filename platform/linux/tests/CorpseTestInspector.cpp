// zor-corpse-test-inspector [--once | --once-and-wait] PID: snapshots PID over and over, one line per snapshot, until
// it is killed; with --once, a single snapshot, and exit status 0 only when it was made; with --once-and-wait, a
// single snapshot held until it is killed.
#include "FrozenClone.h"
#include "Pidfd.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

int main(int argc, char** argv)
{
    bool holds = argc == 3 && std::strcmp(argv[1], "--once-and-wait") == 0;
    bool once = holds || (argc == 3 && std::strcmp(argv[1], "--once") == 0);
    if (argc != 2 && !once)
        return 2;
    pid_t pid = pid_t(std::atoi(argv[argc - 1]));
    int pidfd = Zor::Linux::Pidfd::open(pid);
    for (;;) {
        Zor::Linux::CorpseError error;
        std::unique_ptr<Zor::Linux::FrozenClone> corpse = Zor::Linux::FrozenClone::create(pidfd, pid, error);
        if (corpse)
            std::printf("snapshot\n");
        else
            std::printf("failed: %s\n", error.detail.c_str());
        std::fflush(stdout);
        while (holds)
            ::pause();
        if (once)
            return corpse ? 0 : 1;
    }
}
