// A function whose names were chosen against whoever reads a stack: its symbol holds a C1 control (CSI, as UTF-8)
// and bytes that are not UTF-8, and its source file's name an escape sequence, a newline, quotes, a backslash and
// a byte that is not UTF-8.
#pragma once

#include <string>

#define ZOR_HOSTILE_FUNCTION_NAME "wait\xc2\x9b" "31m\xff"
#define ZOR_HOSTILE_SOURCE_NAME "frame\x1b]0;t\x07\n\"q\"\\\xff.c"

// Reads one byte from fd and returns what read() did; a stack taken meanwhile shows this frame under read().
extern "C" long waitInHostileFrame(int fd) __asm__(ZOR_HOSTILE_FUNCTION_NAME);

namespace ZorcorpseTest {

inline const std::string hostileFunctionName = ZOR_HOSTILE_FUNCTION_NAME;
inline const std::string hostileSourceName = ZOR_HOSTILE_SOURCE_NAME;

} // namespace ZorcorpseTest
