/*
 * Packs and parses the caller's messages and writes bytes to the stream socket. A range packed by
 * giveBack on one end is what readCallerMessage takes apart on the other, both copying words in
 * the machine's own byte order; sendAll adds no framing.
 */
#include "TracerWire.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace Zor::Linux::TracerWire {

std::array<uint8_t, giveBackSize> giveBack(uint64_t start, uint64_t length)
{
    std::array<uint8_t, giveBackSize> message { giveBackTag };
    std::memcpy(message.data() + 1, &start, sizeof start);
    std::memcpy(message.data() + 1 + sizeof start, &length, sizeof length);
    return message;
}

// Looks at the front without consuming it: 10 bytes that begin with the tag ask for more, 17 give
// a range, and bytes beyond those are ignored, so the reader must drop giveBackSize bytes itself
// after each range.
CallerMessage readCallerMessage(std::span<const uint8_t> bytes)
{
    if (bytes.empty())
        return {};
    if (bytes[0] != giveBackTag)
        return { std::nullopt, true };
    if (bytes.size() < giveBackSize)
        return {};
    GiveBack range;
    std::memcpy(&range.start, bytes.data() + 1, sizeof range.start);
    std::memcpy(&range.length, bytes.data() + 1 + sizeof range.start, sizeof range.length);
    return { range, false };
}

bool sendAll(int socket, std::span<const uint8_t> bytes, int passed, bool firstMayBeRefused)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        iovec part { const_cast<uint8_t*>(bytes.data()) + sent, bytes.size() - sent };
        msghdr header {};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        // Attached to the first part only: with 5 of 17 bytes written, the next round sends the
        // other 12 without it, or the peer would receive the descriptor twice.
        if (sent == 0 && passed >= 0) {
            header.msg_control = control;
            header.msg_controllen = sizeof control;
            cmsghdr* rights = CMSG_FIRSTHDR(&header);
            rights->cmsg_level = SOL_SOCKET;
            rights->cmsg_type = SCM_RIGHTS;
            rights->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(rights), &passed, sizeof(int));
        }
        int flags = MSG_NOSIGNAL | (sent == 0 && firstMayBeRefused ? MSG_DONTWAIT : 0);
        ssize_t written = ::sendmsg(socket, &header, flags);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        sent += size_t(written);
    }
    return true;
}

} // namespace Zor::Linux::TracerWire
