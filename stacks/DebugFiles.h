// Separate debug information for an image, looked up by build id under /usr/lib/debug/.build-id, then by the name
// and CRC of the image's .gnu_debuglink: beside the image, in .debug beside it, and under /usr/lib/debug followed
// by the image's directory. Each place first as the corpse's root sees it, then on this machine, except those
// beside the image, which only the corpse's root shows. Only files on disk; nothing is fetched over the network.
#pragma once

#include <elfutils/libdwfl.h>

#include <string>
#include <sys/types.h>

namespace Zor::Stacks {

class DebugFiles {
public:
    explicit DebugFiles(pid_t filesPid);

    // Makes a module look for its debug information here.
    void serve(Dwfl_Module*);

    // A Dwfl_Callbacks::find_debuginfo; the module's user data is the DebugFiles that serves it.
    static int find(Dwfl_Module*, void** userData, const char* moduleName, Dwarf_Addr base, const char* fileName,
        const char* debugLinkFile, GElf_Word debugLinkCrc, char** debugFileName);

private:
    int openByBuildId(Dwfl_Module*, char** debugFileName) const;
    int openByDebugLink(const char* fileName, const char* debugLinkFile, GElf_Word crc, char** debugFileName) const;
    // The first of the paths, each in the corpse's root and (when onThisMachine) then here, that opens.
    int openFirst(const std::string& path, bool onThisMachine, char** debugFileName) const;

    std::string m_root; // the corpse's root directory, as this process reaches it
};

} // namespace Zor::Stacks
