// The kernel's /proc/PID/status of one process: "Key:\tvalue" lines, read once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace Zor::Mach {

class ProcessStatusFile {
public:
    // Nothing, with errno set, when the file cannot be read (ENOENT: no such process).
    static std::optional<ProcessStatusFile> read(pid_t pid);
    static std::optional<ProcessStatusFile> readOwn();

    explicit ProcessStatusFile(std::string text)
        : m_text(std::move(text))
    {
    }

    // The value after "key:", without the blanks before it; nothing when the key is absent.
    std::optional<std::string_view> value(std::string_view key) const;
    // The decimal numbers of the key's value, in order ("Uid:" has four); empty when the key is absent.
    std::vector<uint64_t> numbers(std::string_view key) const;
    // The key's value as one hexadecimal number, as the capability sets are written.
    std::optional<uint64_t> hexadecimal(std::string_view key) const;

private:
    std::string m_text;
};

} // namespace Zor::Mach
