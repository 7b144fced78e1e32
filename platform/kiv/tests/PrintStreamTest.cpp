/*
 * Checks the printed form of each kind of value by sending one atomic print through a pipe and
 * comparing what comes out.
 */
#include <kiv/PrintStream.h>

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

enum class Color : uint8_t { Red = 3 };

// Captures what one atomic print writes to a pipe.
template<typename... Args> std::string printed(const Args&... args)
{
    // Nothing reads until the print has finished, so the text must fit in the pipe's buffer or
    // write() would block.
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    {
        PrintStream stream(fds[1]);
        stream.atomically([&](PrintStream& out) { out.print(args...); });
    }
    // The stream leaves its descriptor open, and read() reports the end only once no write end
    // remains.
    close(fds[1]);
    std::string text;
    char buffer[256];
    for (ssize_t got; (got = read(fds[0], buffer, sizeof(buffer))) > 0;)
        text.append(buffer, static_cast<size_t>(got));
    close(fds[0]);
    return text;
}

TEST(PrintStream, FormsOfValues)
{
    EXPECT_EQ(printed(-5, " ", 7u, " ", uint64_t(18446744073709551615ull)), "-5 7 18446744073709551615");
    EXPECT_EQ(printed(true, false), "truefalse");
    // hex(-1) goes through the unsigned form of int, so it gives eight F's and not sixteen.
    EXPECT_EQ(printed(hex(0), " ", hex(0xC03B5E0000000000ull), " ", hex(-1)), "0 C03B5E0000000000 FFFFFFFF");
    EXPECT_EQ(printed(RawHex(0x5eed1234)), "0x5eed1234");
    EXPECT_EQ(printed(Color::Red), "3");
    EXPECT_EQ(printed(0.005), "0.005");
    EXPECT_EQ(printed(CString("abc"), String("de")), "abcde");
}

} // namespace
