// The wire between the library (TracerProcess) and the helper it starts (zor-corpse-tracer, whose CallerChannel is
// the other end): one stream socket, and the descriptor numbers the helper is started with. Both ends are built
// together, so the wire only has to reject damage, not evolve.
//
//   helper -> caller   announcement*  length  report
//     announcement     one word, announcementTag | the corpse's pid, as soon as the corpse exists
//     length           one word below announcementTag, at most maximumReportSize: the size of the report
//     report           CorpseReport::encode(); the corpse's memory file rides on its first part (SCM_RIGHTS), or for
//                      a capture of threads (--threads: no announcement, no giveBack) the sealed memfd of their stacks
//   caller -> helper   giveBack*  hangUp
//     giveBack         giveBackTag, then the range's start and length, a word each
//     hangUp           hangUpByte; the end of the stream, or of the caller's process, means the same
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <sys/types.h>

namespace Zor::Linux::TracerWire {

// Where the helper finds the socket and a pidfd of the target when it starts.
constexpr int socketDescriptor = 3;
constexpr int targetPidfdDescriptor = 4;

constexpr uint64_t announcementTag = uint64_t(1) << 63;
constexpr size_t maximumReportSize = size_t(1) << 29;
constexpr uint8_t giveBackTag = 'g';
constexpr uint8_t hangUpByte = 'q';
constexpr size_t giveBackSize = 1 + 2 * sizeof(uint64_t);

constexpr uint64_t announcement(pid_t corpse) { return announcementTag | uint64_t(uint32_t(corpse)); }
// The pid a word announces; nothing for a report's length.
constexpr std::optional<pid_t> announced(uint64_t word)
{
    return word & announcementTag ? std::optional<pid_t>(pid_t(word & ~announcementTag)) : std::nullopt;
}

std::array<uint8_t, giveBackSize> giveBack(uint64_t start, uint64_t length);

struct GiveBack {
    uint64_t start { 0 };
    uint64_t length { 0 };
};
// What the next bytes from the caller say: a whole range given back; more bytes needed (nothing, and hungUp false);
// or a hang-up, which is also what anything the caller would not send counts as.
struct CallerMessage {
    std::optional<GiveBack> range;
    bool hungUp { false };
};
CallerMessage readCallerMessage(std::span<const uint8_t> bytes);

// Writes every byte, a call cut short by a signal tried again. passed (when not -1) rides on the first part;
// with firstMayBeRefused the first part does not wait for room (MSG_DONTWAIT), and once any of it is in, the rest
// does. False, when the peer has gone or the first part found no room, with what went out unknown.
bool sendAll(int socket, std::span<const uint8_t> bytes, int passed = -1, bool firstMayBeRefused = false);

} // namespace Zor::Linux::TracerWire
