/*
 * Makes a directory with a unique name under the system's temporary one and removes it at the end;
 * m_path stays empty when that fails, which is what valid() looks at.
 */
#include "ScratchDirectory.h"

#include <cstdlib>
#include <fstream>

namespace Zor::Testing {

ScratchDirectory::ScratchDirectory()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "zorOffsets.XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so pattern then holds the real name.
    if (mkdtemp(pattern.data()))
        m_path = pattern;
}

ScratchDirectory::~ScratchDirectory()
{
    if (valid()) {
        // With an error code remove_all reports failure without a filesystem exception, which must
        // not leave a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
}

bool ScratchDirectory::write(const std::string& name, std::span<const std::byte> bytes) const
{
    std::ofstream file(m_path / name, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Flushed before the test, so that an error in writing out buffered bytes, as on a full disk,
    // still counts.
    return static_cast<bool>(file.flush());
}

} // namespace Zor::Testing
