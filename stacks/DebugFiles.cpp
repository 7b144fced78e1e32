#include "stacks/DebugFiles.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>
#include <zlib.h>

#include <memory>
#include <string_view>

namespace Zor::Stacks {

namespace {

const std::string nothing;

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

struct ElfEnd {
    void operator()(Elf* elf) const { elf_end(elf); }
};

// The file name a debug file's .gnu_debugaltlink gives for the debug information it shares with others (dwz's),
// when it has one.
std::optional<std::string> altLink(int fd)
{
    if (elf_version(EV_CURRENT) == EV_NONE)
        return std::nullopt;
    std::unique_ptr<Elf, ElfEnd> elf(elf_begin(fd, ELF_C_READ_MMAP, nullptr));
    size_t names = 0;
    if (!elf || elf_getshdrstrndx(elf.get(), &names) != 0)
        return std::nullopt;
    for (Elf_Scn* section = elf_nextscn(elf.get(), nullptr); section; section = elf_nextscn(elf.get(), section)) {
        GElf_Shdr header;
        const char* name = gelf_getshdr(section, &header) ? elf_strptr(elf.get(), names, header.sh_name) : nullptr;
        if (!name || std::strcmp(name, ".gnu_debugaltlink") != 0)
            continue;
        Elf_Data* data = elf_getdata(section, nullptr);
        if (!data || !data->d_buf || !data->d_size)
            return std::string();
        const char* bytes = static_cast<const char*>(data->d_buf);
        return std::string(bytes, strnlen(bytes, data->d_size));
    }
    return std::nullopt;
}

std::string directoryOf(std::string_view path)
{
    return std::string(path.substr(0, path.rfind('/') + 1));
}

} // namespace

DebugFiles::DebugFiles(const Linux::FilesInRoot& corpseRoot, DebugInfoBudget& budget)
    : m_corpseRoot(corpseRoot)
    , m_machineRoot(Linux::FilesInRoot::of(0))
    , m_budget(budget)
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

const std::string& DebugFiles::passedOver(Dwfl_Module* module) const
{
    auto found = m_passedOver.find(module);
    return found == m_passedOver.end() ? nothing : found->second;
}

void DebugFiles::passOver(Dwfl_Module* module, std::string why)
{
    m_passedOver[module] = std::move(why);
}

int DebugFiles::openByBuildId(Dwfl_Module* module, char** debugFileName)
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
    return openFirst(module, name, true, nullptr, debugFileName);
}

int DebugFiles::openFirst(
    Dwfl_Module* module, const std::string& path, bool onThisMachine, const GElf_Word* crc, char** debugFileName)
{
    for (const Linux::FilesInRoot* root : { &m_corpseRoot, static_cast<const Linux::FilesInRoot*>(&m_machineRoot) }) {
        if (root == &m_machineRoot && !onThisMachine)
            break;
        std::optional<Linux::FilesInRoot::Opened> opened = root->openRegular(path);
        if (!opened)
            continue;
        std::string where = (root == &m_corpseRoot ? "the debug file " : "this machine's debug file ") + path;
        if (crc) {
            if (std::optional<std::string> over = m_budget.chargeCrc(opened->size)) {
                passOver(module, where + " was passed over: " + *over);
                return -1;
            }
            // A file of that name that is not the one the link was made for (the image itself among them).
            if (!hasCrc(opened->fd.get(), *crc))
                continue;
        }
        if (std::optional<std::string> over = m_budget.chargeInflated(opened->fd.get())) {
            passOver(module, where + " was passed over: " + *over);
            return -1;
        }
        // Debug information shared with other files (dwz's) is found through this file's directory: libdw would
        // look for it there itself, through whatever links the container made, if it is not found inside the root.
        if (std::optional<std::string> shared = altLink(opened->fd.get()); shared && root == &m_corpseRoot
            && !shared->starts_with('/') && !m_corpseRoot.openRegular(directoryOf(path) + *shared)) {
            passOver(module, where + " was passed over: the file it shares debug information with is not in its root");
            return -1;
        }
        // libdwfl frees the name it is given; it names the file inside the root it was found in.
        *debugFileName = strdup(path.c_str());
        m_debugFileOf.try_emplace(module, path);
        return opened->fd.release();
    }
    return -1;
}

int DebugFiles::openByDebugLink(
    Dwfl_Module* module, const char* fileName, const char* debugLinkFile, GElf_Word crc, char** debugFileName)
{
    std::string_view link(debugLinkFile ? debugLinkFile : "");
    std::string_view image(fileName ? fileName : "");
    if (link.empty() || image.empty() || image[0] != '/')
        return -1;
    // The shared debug information a debug file found here names: its place is absolute, or beside that file.
    if (auto found = m_debugFileOf.find(module); found != m_debugFileOf.end() && image == found->second) {
        std::string path = link[0] == '/' ? std::string(link) : directoryOf(image) + std::string(link);
        return openFirst(module, path, link[0] == '/', nullptr, debugFileName);
    }
    // The link is a bare file name; the image's directory is as the process sees it.
    if (link.find('/') != std::string_view::npos || link == "." || link == "..")
        return -1;
    std::string directory = directoryOf(m_corpseRoot.insidePath(image));
    struct Place {
        std::string path;
        bool onThisMachine;
    };
    const Place places[] = {
        { directory + std::string(link), false },
        { directory + ".debug/" + std::string(link), false },
        { "/usr/lib/debug" + directory + std::string(link), true },
    };
    for (const Place& place : places) {
        int fd = openFirst(module, place.path, place.onThisMachine, &crc, debugFileName);
        if (fd >= 0 || !passedOver(module).empty())
            return fd;
    }
    return -1;
}

int DebugFiles::find(Dwfl_Module* module, void** userData, const char*, Dwarf_Addr, const char* fileName,
    const char* debugLinkFile, GElf_Word debugLinkCrc, char** debugFileName)
{
    auto* files = userData ? static_cast<DebugFiles*>(*userData) : nullptr;
    int fd = -1;
    if (files && files->passedOver(module).empty()) {
        bool shared = files->m_debugFileOf.count(module) != 0;
        if (!shared)
            fd = files->openByBuildId(module, debugFileName);
        if (fd < 0 && files->passedOver(module).empty())
            fd = files->openByDebugLink(module, fileName, debugLinkFile, debugLinkCrc, debugFileName);
    }
    if (fd < 0)
        errno = ENOENT;
    return fd;
}

} // namespace Zor::Stacks
