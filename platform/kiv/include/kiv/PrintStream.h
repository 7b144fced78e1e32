#pragma once

#include <kiv/CString.h>
#include <kiv/String.h>

#include <concepts>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

namespace Kiv {

// Hexadecimal digits, upper case, without prefix or leading zeros.
struct HexNumber {
    uint64_t value;
};
template<std::integral T> HexNumber hex(T value) { return { static_cast<uint64_t>(static_cast<std::make_unsigned_t<T>>(value)) }; }

// The log's raw form of a word: "0x" and lower-case digits, as for a pointer.
struct RawHex {
    explicit RawHex(uint64_t word)
        : value(word)
    {
    }
    uint64_t value;
};

// A text stream whose prints between begin() and end() reach the file in one write, so that lines from
// several threads never mix.
class PrintStream {
public:
    explicit PrintStream(int fileDescriptor)
        : m_fileDescriptor(fileDescriptor)
    {
    }
    PrintStream(const PrintStream&) = delete;
    PrintStream& operator=(const PrintStream&) = delete;

    void begin();
    void end();

    template<typename Func> void atomically(const Func& func)
    {
        begin();
        func(*this);
        end();
    }

    template<typename... Args> void print(const Args&... args)
    {
        (printInternal(*this, args), ...);
    }

    void append(std::string_view);

private:
    std::recursive_mutex m_lock;
    unsigned m_depth { 0 };
    std::string m_buffer;
    int m_fileDescriptor;
};

void printInternal(PrintStream&, const char*);
void printInternal(PrintStream&, std::string_view);
void printInternal(PrintStream&, const std::string&);
void printInternal(PrintStream&, const CString&);
void printInternal(PrintStream&, const String&);
void printInternal(PrintStream&, char);
void printInternal(PrintStream&, bool);
void printInternal(PrintStream&, long long);
void printInternal(PrintStream&, unsigned long long);
void printInternal(PrintStream&, double);
void printInternal(PrintStream&, const void*);
void printInternal(PrintStream&, HexNumber);
void printInternal(PrintStream&, RawHex);

template<std::signed_integral T> void printInternal(PrintStream& out, T value) { printInternal(out, static_cast<long long>(value)); }
template<std::unsigned_integral T> void printInternal(PrintStream& out, T value) { printInternal(out, static_cast<unsigned long long>(value)); }

// Enumerations that have no printer of their own (found by argument-dependent lookup) print as their number.
template<typename T> requires std::is_enum_v<T> void printInternal(PrintStream& out, T value)
{
    printInternal(out, static_cast<std::underlying_type_t<T>>(value));
}

} // namespace Kiv

using Kiv::hex;
using Kiv::PrintStream;
using Kiv::RawHex;
