/*
 * Two pipes join parent and child: one carries the child's one-byte answer up, the other carries
 * no data and releases the child by being closed.
 */
#include "HeldChild.h"

#include <sys/wait.h>
#include <unistd.h>

namespace Zor::Testing {

HeldChild::HeldChild(const std::function<bool()>& prepare, const std::function<void(int release)>& hold)
{
    int ready[2];
    int release[2];
    if (::pipe(ready) != 0)
        return;
    if (::pipe(release) != 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        return;
    }
    m_pid = ::fork();
    // The child drops its own copy of release's write end, or its read would never see
    // end-of-file.
    if (m_pid == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        char answer = prepare() ? 'y' : 'n';
        [[maybe_unused]] ssize_t said = ::write(ready[1], &answer, 1);
        hold(release[0]);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    m_release = release[1];
    char answer = 0;
    m_ready = m_pid > 0 && ::read(ready[0], &answer, 1) == 1 && answer == 'y';
    ::close(ready[0]);
}

HeldChild::~HeldChild()
{
    // Closing comes first: waitpid would otherwise block on a child that is still held.
    if (m_release >= 0)
        ::close(m_release);
    if (m_pid > 0)
        ::waitpid(m_pid, nullptr, 0);
}

void HeldChild::waitFor(int release)
{
    char byte;
    [[maybe_unused]] ssize_t got = ::read(release, &byte, 1);
}

} // namespace Zor::Testing
