// zor-corpse-test-inspector PID: snapshots PID over and over, one line per snapshot, until it is killed.
#include "FrozenClone.h"
#include "Pidfd.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    pid_t pid = pid_t(std::atoi(argv[1]));
    int pidfd = Zor::Linux::Pidfd::open(pid);
    for (;;) {
        Zor::Linux::CorpseError error;
        std::unique_ptr<Zor::Linux::FrozenClone> corpse = Zor::Linux::FrozenClone::create(pidfd, pid, error);
        if (corpse)
            std::printf("snapshot\n");
        else
            std::printf("failed: %s\n", error.detail.c_str());
        std::fflush(stdout);
    }
}
