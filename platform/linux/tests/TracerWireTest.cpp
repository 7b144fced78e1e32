// The caller's messages as the helper reads them, whole, in pieces and damaged, and the send loop's descriptor.
#include "TracerWire.h"
#include "UniqueFd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace Zor::Linux {
namespace {

// The lengths tried start at 0, so an empty buffer too must read as neither a range nor a hang-up.
// takeMessages relies on that answer to keep a partial message until the rest has come.
TEST(TracerWire, TheHelperReadsARangeGivenBackWholeAndWaitsForTheRestOfOne)
{
    std::array<uint8_t, TracerWire::giveBackSize> message = TracerWire::giveBack(0x7f0000001000, 0x3000);
    for (size_t have = 0; have < message.size(); ++have) {
        TracerWire::CallerMessage partial = TracerWire::readCallerMessage(std::span(message).first(have));
        EXPECT_FALSE(partial.range || partial.hungUp) << have << " bytes";
    }
    TracerWire::CallerMessage whole = TracerWire::readCallerMessage(message);
    ASSERT_TRUE(whole.range);
    EXPECT_FALSE(whole.hungUp);
    EXPECT_EQ(whole.range->start, 0x7f0000001000u);
    EXPECT_EQ(whole.range->length, 0x3000u);
}

TEST(TracerWire, TheHangUpByteAndAnyByteTheCallerWouldNotSendEndTheCorpse)
{
    // The first byte alone decides: a wrong one ends the corpse at once, rather than leaving the
    // helper waiting for the rest of a message.
    for (uint8_t first : { TracerWire::hangUpByte, uint8_t(0), uint8_t('G'), uint8_t(0xff) }) {
        const uint8_t bytes[] = { first, 1, 2, 3 };
        EXPECT_TRUE(TracerWire::readCallerMessage(bytes).hungUp) << int(first);
    }
}

TEST(TracerWire, AnAnnouncementNamesTheCorpseAndAReportLengthNamesNone)
{
    // Both kinds travel as a 64-bit word at the head of what the caller reads, so no valid report
    // length, up to and including the maximum, may pass for an announcement.
    EXPECT_EQ(TracerWire::announced(TracerWire::announcement(4194304)), 4194304);
    EXPECT_EQ(TracerWire::announced(TracerWire::maximumReportSize), std::nullopt);
    EXPECT_EQ(TracerWire::announced(0), std::nullopt);
}

TEST(TracerWire, TheDescriptorPassedRidesOnTheFirstPartOfWhatIsSent)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd ours(pair[0]), theirs(pair[1]);
    UniqueFd passed(::open("/proc/self/stat", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(passed.valid());
    // More than the reader's 65536-byte buffer, so at least two receives are needed and a
    // descriptor attached to a later part would show.
    std::vector<uint8_t> bytes(100000, 0x5a);
    std::vector<uint8_t> received;
    int got = -1;
    std::thread reader([&] {
        for (;;) {
            uint8_t buffer[65536];
            iovec part { buffer, sizeof buffer };
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
            msghdr header {};
            header.msg_iov = &part;
            header.msg_iovlen = 1;
            header.msg_control = control;
            // recvmsg overwrites this with the size of what came, so the header is built anew each
            // round; CMSG_FIRSTHDR is null when no descriptor came.
            header.msg_controllen = sizeof control;
            ssize_t length = ::recvmsg(theirs.get(), &header, MSG_CMSG_CLOEXEC);
            if (length <= 0)
                return;
            if (cmsghdr* rights = CMSG_FIRSTHDR(&header)) {
                EXPECT_TRUE(received.empty()) << "the descriptor came after the first part";
                std::memcpy(&got, CMSG_DATA(rights), sizeof got);
            }
            received.insert(received.end(), buffer, buffer + length);
        }
    });
    // Expected rather than asserted: returning here would destroy the thread unjoined, which
    // terminates the program.
    EXPECT_TRUE(TracerWire::sendAll(ours.get(), bytes, passed.get()));
    // Closing the sending end gives the reader its end of stream; without it the join would never
    // return.
    ours.reset();
    reader.join();
    EXPECT_EQ(received, bytes);
    ASSERT_GE(got, 0);
    UniqueFd gotOwned(got);
    struct stat sent {}, came {};
    ASSERT_EQ(::fstat(passed.get(), &sent), 0);
    ASSERT_EQ(::fstat(got, &came), 0);
    // A passed descriptor usually gets another number, so the file behind it is compared.
    EXPECT_EQ(sent.st_ino, came.st_ino);
}

} // namespace
} // namespace Zor::Linux
