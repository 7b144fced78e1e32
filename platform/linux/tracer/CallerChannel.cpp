/*
 * Frames what goes to the caller and takes apart what comes back over one stream socket. Outgoing
 * data starts with a 64-bit word, either an announcement or the length of the report behind it.
 * Incoming bytes gather in m_received, because a stream may split a message anywhere, and whole
 * messages are consumed from its front. The poll loop in waitForHangUp drives this and serves the
 * session's released tasks in between.
 */
#include "CallerChannel.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <span>
#include <sys/socket.h>

namespace Zor::Linux {

bool CallerChannel::send(const CorpseReport& report, int memory)
{
    std::vector<uint8_t> payload = report.encode();
    uint64_t length = payload.size();
    std::vector<uint8_t> message(sizeof length);
    std::memcpy(message.data(), &length, sizeof length);
    message.insert(message.end(), payload.begin(), payload.end());
    // Length and payload go as one buffer, so the descriptor arrives with the length.
    return TracerWire::sendAll(m_socket, message, memory);
}

bool CallerChannel::announce(pid_t corpse)
{
    uint64_t word = TracerWire::announcement(corpse);
    return TracerWire::sendAll(m_socket, { reinterpret_cast<const uint8_t*>(&word), sizeof word });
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
    for (;;) {
        TracerWire::CallerMessage message
            = TracerWire::readCallerMessage(std::span(m_received).subspan(used));
        if (message.hungUp)
            return false;
        if (!message.range)
            break;
        used += TracerWire::giveBackSize;
        giveBack(message.range->start, message.range->length);
    }
    // With two and a half messages queued, giveBack has run twice, and the half moves to the front
    // for the next receive.
    m_received.erase(m_received.begin(), m_received.begin() + ptrdiff_t(used));
    return true;
}

void CallerChannel::waitForHangUp(
    PtraceSession& session, const std::function<void(uint64_t start, uint64_t length)>& giveBack)
{
    for (;;) {
        pollfd wanted[3] = { { m_socket, POLLIN | POLLRDHUP, 0 }, { m_callerPidfd, POLLIN, 0 },
            { session.childSignalFd(), POLLIN, 0 } };
        // No timeout: poll skips a negative descriptor, so without a caller pidfd the socket alone
        // tells of the end.
        int ready = ::poll(wanted, 3, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || (wanted[0].revents & ~POLLIN) || wanted[1].revents)
            return;
        if (wanted[0].revents && !takeMessages(giveBack))
            return;
        if (wanted[2].revents)
            session.serviceReleased();
    }
}

} // namespace Zor::Linux
