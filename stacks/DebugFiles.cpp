/*
 * Finds a module's separate debug file for libdwfl and returns it as an open descriptor with an
 * allocated name. serve stores the object's address in the module's user data, and the find
 * callback gets it back from there, so serve has to come before the lookup and the object has to
 * outlive it. find tries the build id first, then the debug link, whose candidates must also match
 * a CRC. Both ways open files through openFirst.
 */
#include "stacks/DebugFiles.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <string_view>

namespace Zor::Stacks {

namespace {

// The CRC-32 that .gnu_debuglink records: zlib's, over the whole file.
bool hasCrc(int fd, GElf_Word expected)
{
    // With a null buffer zlib returns the initial value of the checksum.
    uLong crc = crc32(0, nullptr, 0);
    unsigned char buffer[1 << 16];
    for (off_t offset = 0;;) {
        // pread leaves the descriptor's own position alone, so a file that matches is handed on
        // still at its start.
        ssize_t got = pread(fd, buffer, sizeof buffer, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return crc == expected;
        crc = crc32(crc, buffer, static_cast<uInt>(got));
        offset += got;
    }
}

} // namespace

DebugFiles::DebugFiles(pid_t filesPid)
    : m_root(filesPid > 0 ? "/proc/" + std::to_string(filesPid) + "/root" : std::string())
{
}

void DebugFiles::serve(Dwfl_Module* module)
{
    void** userData = nullptr;
    dwfl_module_info(module, &userData, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    // libdwfl gives the address of the module's user data slot, and writing through it is what
    // registers this object.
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
    // Each byte becomes two hex digits, with a slash after the first: the bytes ab cd ef give
    // /usr/lib/debug/.build-id/ab/cdef.debug.
    for (int i = 0; i < length; ++i) {
        name += digits[bits[i] >> 4];
        name += digits[bits[i] & 15];
        if (i == 0)
            name += '/';
    }
    name += ".debug";
    return openFirst(name, true, debugFileName);
}

int DebugFiles::openFirst(const std::string& path, bool onThisMachine, char** debugFileName) const
{
    for (const std::string& prefix : { m_root, std::string() }) {
        // An empty prefix means this machine's own root, so a path meant for the process's root
        // alone ends the search here.
        if (prefix.empty() && !onThisMachine)
            break;
        std::string full = prefix + path;
        int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        // libdwfl frees the name it is given.
        *debugFileName = strdup(full.c_str());
        return fd;
    }
    return -1;
}

int DebugFiles::openByDebugLink(const char* fileName, const char* debugLinkFile, GElf_Word crc, char** debugFileName) const
{
    // The link is a bare file name; the image's directory is as the process sees it.
    std::string_view link(debugLinkFile ? debugLinkFile : "");
    std::string_view image(fileName ? fileName : "");
    // A link with a slash, or one that is "." or "..", could lead out of the directories searched.
    // The image's path must be absolute because its directory is appended to the root prefix.
    if (link.empty() || link.find('/') != std::string_view::npos || link == "." || link == ".." || image.empty()
        || image[0] != '/')
        return -1;
    std::string directory(image.substr(0, image.rfind('/') + 1));
    struct Place {
        std::string path;
        bool onThisMachine;
    };
    // For the image /usr/bin/app and the link app.debug: /usr/bin/app.debug,
    // /usr/bin/.debug/app.debug, then /usr/lib/debug/usr/bin/app.debug.
    const Place places[] = {
        { directory + std::string(link), false },
        { directory + ".debug/" + std::string(link), false },
        { "/usr/lib/debug" + directory + std::string(link), true },
    };
    for (const Place& place : places) {
        char* name = nullptr;
        int fd = openFirst(place.path, place.onThisMachine, &name);
        if (fd < 0)
            continue;
        // A file of that name that is not the one the link was made for (the image itself among them) is passed by.
        if (hasCrc(fd, crc)) {
            *debugFileName = name;
            return fd;
        }
        ::close(fd);
        // The name came from strdup in openFirst and reaches the caller only on a match, so a
        // rejected candidate's copy is freed here.
        std::free(name);
    }
    return -1;
}

int DebugFiles::find(Dwfl_Module* module, void** userData, const char*, Dwarf_Addr, const char* fileName,
    const char* debugLinkFile, GElf_Word debugLinkCrc, char** debugFileName)
{
    const auto* files = userData ? static_cast<const DebugFiles*>(*userData) : nullptr;
    int fd = files ? files->openByBuildId(module, debugFileName) : -1;
    if (fd < 0 && files)
        fd = files->openByDebugLink(fileName, debugLinkFile, debugLinkCrc, debugFileName);
    // Earlier attempts may have left some other error behind; the caller gets one fixed value for
    // "not found".
    if (fd < 0)
        errno = ENOENT;
    return fd;
}

} // namespace Zor::Stacks
