#include "TargetMemory.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace Zor::Linux {

namespace {

constexpr uint8_t syscallInstruction[2] = { 0x0f, 0x05 };

bool isSyscallInstruction(const uint8_t* bytes)
{
    return std::memcmp(bytes, syscallInstruction, sizeof syscallInstruction) == 0;
}

} // namespace

bool TargetMemory::readExactly(uint64_t address, void* buffer, size_t length) const
{
    auto bytes = static_cast<uint8_t*>(buffer);
    for (size_t done = 0; done < length;) {
        ssize_t got = ::pread(m_file.get(), bytes + done, length - done, off_t(address + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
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
    uint8_t bytes[sizeof syscallInstruction];
    return readExactly(address, bytes, sizeof bytes) && isSyscallInstruction(bytes);
}

std::optional<uint64_t> TargetMemory::findSyscallInstruction(uint64_t start, uint64_t end) const
{
    std::vector<uint8_t> code(end > start ? end - start : 0);
    if (!readExactly(start, code.data(), code.size()))
        return std::nullopt;
    for (size_t offset = 0; offset + sizeof syscallInstruction <= code.size(); ++offset) {
        if (isSyscallInstruction(code.data() + offset))
            return start + offset;
    }
    errno = ENOENT;
    return std::nullopt;
}

} // namespace Zor::Linux
