// Separate debug information for an image, looked up by build id under /usr/lib/debug/.build-id, then by the name
// and CRC of the image's .gnu_debuglink: beside the image, in .debug beside it, and under /usr/lib/debug followed
// by the image's directory. Each place first in the corpse's root, as a debugger run inside it would find it, then
// on this machine, except those beside the image, which only the corpse's root holds. Every file of the corpse's
// root is opened inside that root (a container's links lead nowhere else), only regular files are read, and each
// is charged to the unwinder's budget for debug information. Only files on disk; nothing is fetched over the network.
#pragma once

#include "stacks/DebugInfoBudget.h"

#include "FilesInRoot.h"

#include <elfutils/libdwfl.h>

#include <string>
#include <sys/types.h>
#include <unordered_map>

namespace Zor::Stacks {

class DebugFiles {
public:
    DebugFiles(const Linux::FilesInRoot& corpseRoot, DebugInfoBudget&);

    // Makes a module look for its debug information here.
    void serve(Dwfl_Module*);

    // Why a module's debug information was passed over; empty when it was not.
    const std::string& passedOver(Dwfl_Module*) const;
    void passOver(Dwfl_Module*, std::string why);

    // A Dwfl_Callbacks::find_debuginfo; the module's user data is the DebugFiles that serves it.
    static int find(Dwfl_Module*, void** userData, const char* moduleName, Dwarf_Addr base, const char* fileName,
        const char* debugLinkFile, GElf_Word debugLinkCrc, char** debugFileName);

private:
    int openByBuildId(Dwfl_Module*, char** debugFileName);
    int openByDebugLink(Dwfl_Module*, const char* fileName, const char* debugLinkFile, GElf_Word crc,
        char** debugFileName);
    // The first of the paths that opens, in the corpse's root and (when onThisMachine) then here, or -1. With a
    // CRC to check, a file whose CRC differs is passed by; one within the budget's reach passes the module over.
    int openFirst(Dwfl_Module*, const std::string& path, bool onThisMachine, const GElf_Word* crc,
        char** debugFileName);

    const Linux::FilesInRoot& m_corpseRoot;
    Linux::FilesInRoot m_machineRoot;
    DebugInfoBudget& m_budget;
    std::unordered_map<Dwfl_Module*, std::string> m_passedOver;
    // The debug file found for each module, by its path inside the root it was found in.
    std::unordered_map<Dwfl_Module*, std::string> m_debugFileOf;
};

} // namespace Zor::Stacks
