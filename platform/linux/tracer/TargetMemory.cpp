/*
 * Reads the target's memory with pread, the address serving as file offset, and compares it with
 * wanted bytes. Checks and searches all go through readExactly, so a partly readable range fails
 * as a whole.
 */
#include "TargetMemory.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace Zor::Linux {

namespace {

constexpr uint8_t syscallInstruction[2] = { 0x0f, 0x05 };

} // namespace

bool TargetMemory::readExactly(uint64_t address, void* buffer, size_t length) const
{
    auto bytes = static_cast<uint8_t*>(buffer);
    for (size_t done = 0; done < length;) {
        // A read may give fewer bytes than asked; the next one goes on after them.
        ssize_t got = ::pread(m_file.get(), bytes + done, length - done, off_t(address + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            // End of file sets no errno of its own.
            if (got == 0)
                errno = EIO;
            return false;
        }
        done += size_t(got);
    }
    return true;
}

bool TargetMemory::holdsSyscallInstruction(uint64_t address) const
{
    return holds(address, syscallInstruction, sizeof syscallInstruction);
}

bool TargetMemory::holds(uint64_t address, const uint8_t* bytes, size_t length) const
{
    std::vector<uint8_t> there(length);
    return readExactly(address, there.data(), length) && std::memcmp(there.data(), bytes, length) == 0;
}

std::optional<uint64_t> TargetMemory::findSyscallInstruction(uint64_t start, uint64_t end) const
{
    return find(start, end, syscallInstruction, sizeof syscallInstruction);
}

std::optional<uint64_t> TargetMemory::find(uint64_t start, uint64_t end, const uint8_t* bytes, size_t length) const
{
    // A reversed range becomes an empty buffer and ends in ENOENT.
    std::vector<uint8_t> code(end > start ? end - start : 0);
    if (!readExactly(start, code.data(), code.size()))
        return std::nullopt;
    // A match must lie wholly in the range: for 2 bytes in 10, the last offset tried is 8. An
    // empty pattern matches nothing.
    for (size_t offset = 0; length && offset + length <= code.size(); ++offset) {
        if (std::memcmp(code.data() + offset, bytes, length) == 0)
            return start + offset;
    }
    errno = ENOENT;
    return std::nullopt;
}

} // namespace Zor::Linux
