#include "stacks/DebugFiles.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace Zor::Stacks {

DebugFiles::DebugFiles(pid_t filesPid)
    : m_root(filesPid > 0 ? "/proc/" + std::to_string(filesPid) + "/root" : std::string())
{
}

void DebugFiles::serve(Dwfl_Module* module)
{
    void** userData = nullptr;
    dwfl_module_info(module, &userData, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (userData)
        *userData = this;
}

int DebugFiles::openByBuildId(Dwfl_Module* module, char** debugFileName) const
{
    const unsigned char* bits = nullptr;
    GElf_Addr vaddr = 0;
    int length = dwfl_module_build_id(module, &bits, &vaddr);
    // The first byte names the directory, and the rest must be more than nothing.
    if (length < 2)
        return -1;
    static constexpr char digits[] = "0123456789abcdef";
    std::string name = "/usr/lib/debug/.build-id/";
    for (int i = 0; i < length; ++i) {
        name += digits[bits[i] >> 4];
        name += digits[bits[i] & 15];
        if (i == 0)
            name += '/';
    }
    name += ".debug";
    for (const std::string& prefix : { m_root, std::string() }) {
        std::string path = prefix + name;
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        // libdwfl frees the name it is given.
        *debugFileName = strdup(path.c_str());
        return fd;
    }
    return -1;
}

int DebugFiles::find(Dwfl_Module* module, void** userData, const char*, Dwarf_Addr, const char*, const char*,
    GElf_Word, char** debugFileName)
{
    const auto* files = userData ? static_cast<const DebugFiles*>(*userData) : nullptr;
    int fd = files ? files->openByBuildId(module, debugFileName) : -1;
    if (fd < 0)
        errno = ENOENT;
    return fd;
}

} // namespace Zor::Stacks
