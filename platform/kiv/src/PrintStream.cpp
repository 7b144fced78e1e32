/*
 * Turns values into text and collects it in a buffer, which goes to the file descriptor when the
 * outermost begin()/end() pair closes. The printInternal() overloads format their value or hand it
 * to another overload, and their text ends up in append(), which opens a nested pair of its own.
 * The recursive lock is held from begin() to the matching end(), so it guards both the buffer and
 * the depth; a begin() without its end() would block other threads.
 */
#include <kiv/PrintStream.h>

#include <kiv/DataLog.h>

#include <cerrno>
#include <charconv>
#include <concepts>
#include <cstdio>
#include <unistd.h>

namespace Kiv {

void PrintStream::begin()
{
    m_lock.lock();
    ++m_depth;
}

void PrintStream::end()
{
    // Only the outermost end() writes: a print inside atomically() takes the depth from 1 to 2 and
    // back to 1, so its text stays in the buffer.
    if (!--m_depth) {
        std::string_view pending = m_buffer;
        // write() may accept only part of the text, so the loop continues with the rest.
        while (!pending.empty()) {
            ssize_t written = ::write(m_fileDescriptor, pending.data(), pending.size());
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                break; // A log that cannot be written loses its text, never the program.
            pending.remove_prefix(static_cast<size_t>(written));
        }
        // Cleared after a failed write too, so that lost text does not reappear in the next group.
        m_buffer.clear();
    }
    m_lock.unlock();
}

void PrintStream::append(std::string_view text)
{
    // A print outside begin()/end() is its own atomic unit.
    begin();
    m_buffer.append(text);
    end();
}

void printInternal(PrintStream& out, const char* string) { out.append(string ? std::string_view(string) : "(null)"); }
void printInternal(PrintStream& out, std::string_view string) { out.append(string); }
void printInternal(PrintStream& out, const std::string& string) { out.append(string); }
void printInternal(PrintStream& out, const CString& string) { out.append(string.view()); }
void printInternal(PrintStream& out, const String& string) { out.append(string.isNull() ? "(null)" : string.view()); }
void printInternal(PrintStream& out, char character) { out.append(std::string_view(&character, 1)); }
void printInternal(PrintStream& out, bool value) { out.append(value ? "true" : "false"); }

template<std::integral T> static void printNumber(PrintStream& out, T value, int base = 10)
{
    // The longest results here are 20 characters in decimal, such as -9223372036854775808, and 16
    // in hexadecimal.
    char digits[72];
    auto result = std::to_chars(digits, digits + sizeof(digits), value, base);
    out.append(std::string_view(digits, result.ptr));
}

void printInternal(PrintStream& out, long long value) { printNumber(out, value); }
void printInternal(PrintStream& out, unsigned long long value) { printNumber(out, value); }
void printInternal(PrintStream& out, double value)
{
    // The shortest text that reads back as the same double.
    char digits[32];
    auto result = std::to_chars(digits, digits + sizeof(digits), value);
    out.append(std::string_view(digits, result.ptr));
}

void printInternal(PrintStream& out, const void* pointer)
{
    printInternal(out, RawHex(reinterpret_cast<uintptr_t>(pointer)));
}

void printInternal(PrintStream& out, HexNumber number)
{
    char digits[17];
    auto result = std::to_chars(digits, digits + sizeof(digits), number.value, 16);
    for (char* digit = digits; digit != result.ptr; ++digit) {
        // to_chars gives lower-case letters; digits sort before 'a' in ASCII, so they stay as they
        // are.
        if (*digit >= 'a')
            *digit = static_cast<char>(*digit - 'a' + 'A');
    }
    out.append(std::string_view(digits, result.ptr));
}

void printInternal(PrintStream& out, RawHex number)
{
    out.append("0x");
    printNumber(out, number.value, 16);
}

PrintStream& dataFile()
{
    static PrintStream* stream = new PrintStream(STDOUT_FILENO); // Never destroyed: threads may log during exit.
    return *stream;
}

} // namespace Kiv
