#include "CallerChannel.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

namespace Zor::Linux {

bool CallerChannel::send(const CorpseReport& report, int memory)
{
    std::vector<uint8_t> payload = report.encode();
    uint64_t length = payload.size();
    std::vector<uint8_t> message(sizeof length);
    std::memcpy(message.data(), &length, sizeof length);
    message.insert(message.end(), payload.begin(), payload.end());

    size_t sent = 0;
    while (sent < message.size()) {
        iovec part { message.data() + sent, message.size() - sent };
        msghdr header {};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        if (sent == 0 && memory >= 0) {
            header.msg_control = control;
            header.msg_controllen = sizeof control;
            cmsghdr* rights = CMSG_FIRSTHDR(&header);
            rights->cmsg_level = SOL_SOCKET;
            rights->cmsg_type = SCM_RIGHTS;
            rights->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(rights), &memory, sizeof(int));
        }
        ssize_t written = ::sendmsg(m_socket, &header, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        sent += size_t(written);
    }
    return true;
}

bool CallerChannel::announce(pid_t corpse)
{
    uint64_t word = CorpseReport::announcementTag | uint64_t(corpse);
    ssize_t written = 0;
    while ((written = ::send(m_socket, &word, sizeof word, MSG_NOSIGNAL)) < 0 && errno == EINTR) { }
    return written == ssize_t(sizeof word);
}

void CallerChannel::waitForHangUp(PtraceSession& session)
{
    for (;;) {
        pollfd wanted[3] = { { m_socket, POLLIN | POLLRDHUP, 0 }, { m_callerPidfd, POLLIN, 0 },
            { session.childSignalFd(), POLLIN, 0 } };
        int ready = ::poll(wanted, 3, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || wanted[0].revents || wanted[1].revents)
            return;
        if (wanted[2].revents)
            session.serviceReleased();
    }
}

} // namespace Zor::Linux
