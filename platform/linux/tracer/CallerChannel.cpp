/*
 * Carries the corpse's pid and report out to the caller and its requests back in, over one socket.
 * The report goes out behind its length, in as many writes as it takes. Incoming bytes gather in a
 * buffer kept between reads, since a request can arrive in pieces. The waiting loop polls the
 * socket, the caller's process and the session's child signals together.
 */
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
        // The descriptor rides on the first bytes only: a retry after EINTR still has sent at 0
        // and attaches it again, but after a partial write it has gone and must not be passed
        // twice.
        if (sent == 0 && memory >= 0) {
            header.msg_control = control;
            header.msg_controllen = sizeof control;
            cmsghdr* rights = CMSG_FIRSTHDR(&header);
            rights->cmsg_level = SOL_SOCKET;
            rights->cmsg_type = SCM_RIGHTS;
            rights->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(rights), &memory, sizeof(int));
        }
        // Without MSG_NOSIGNAL, a caller that has gone would raise SIGPIPE here.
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

bool CallerChannel::takeMessages(const std::function<void(uint64_t, uint64_t)>& giveBack)
{
    uint8_t buffer[4096];
    ssize_t got = ::recv(m_socket, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0)
        return errno == EINTR || errno == EAGAIN;
    if (got == 0)
        return false;
    m_received.insert(m_received.end(), buffer, buffer + got);
    size_t used = 0;
    constexpr size_t giveBackSize = 1 + 2 * sizeof(uint64_t);
    while (used < m_received.size()) {
        if (m_received[used] != CorpseReport::giveBackTag)
            return false; // the hang-up byte, or anything else the caller would not send
        // A request takes 17 bytes: with 20 buffered, one range is handed on and the last 3 wait
        // for the next read.
        if (m_received.size() - used < giveBackSize)
            break;
        uint64_t range[2];
        // The words follow a one-byte tag, so they may be unaligned and are copied out.
        std::memcpy(range, m_received.data() + used + 1, sizeof range);
        used += giveBackSize;
        giveBack(range[0], range[1]);
    }
    m_received.erase(m_received.begin(), m_received.begin() + ptrdiff_t(used));
    return true;
}

void CallerChannel::waitForHangUp(
    PtraceSession& session, const std::function<void(uint64_t start, uint64_t length)>& giveBack)
{
    for (;;) {
        pollfd wanted[3] = { { m_socket, POLLIN | POLLRDHUP, 0 }, { m_callerPidfd, POLLIN, 0 },
            { session.childSignalFd(), POLLIN, 0 } };
        int ready = ::poll(wanted, 3, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        // Any event but POLLIN on the socket ends the wait before its queued bytes are read; a
        // pidfd turns readable when its process exits.
        if (ready < 0 || (wanted[0].revents & ~POLLIN) || wanted[1].revents)
            return;
        if (wanted[0].revents && !takeMessages(giveBack))
            return;
        if (wanted[2].revents)
            session.serviceReleased();
    }
}

} // namespace Zor::Linux
