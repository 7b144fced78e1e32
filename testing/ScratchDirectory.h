#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>

namespace Zor::Testing {

// A private directory for files a test makes, removed with everything in it when the object dies.
class ScratchDirectory {
public:
    ScratchDirectory();
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    bool valid() const { return !m_path.empty(); }
    const std::filesystem::path& path() const { return m_path; }
    // Writes the bytes to a file of that name inside; false when the write fails.
    bool write(const std::string& name, std::span<const std::byte> bytes) const;

private:
    std::filesystem::path m_path;
};

} // namespace Zor::Testing
