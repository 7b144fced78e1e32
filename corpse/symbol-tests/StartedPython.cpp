#include "StartedPython.h"

#include <fstream>
#include <set>

namespace {

std::string scriptRunning(const std::string& lines)
{
    // The flush matters because piped output is buffered: without it, "ready" would stay unseen
    // while the script blocks on its input.
    return "import ssl, sqlite3, decimal, ctypes, zlib, sys\n" + lines
        + "\nprint('ready', flush=True)\nsys.stdin.read()\n";
}

} // namespace

// As a user would run it.
StartedPython::StartedPython(const std::string& lines, const std::string& python)
    : m_target("/usr/bin/env", { python, "-c", scriptRunning(lines) })
{
}

size_t StartedPython::mappedObjectCount() const
{
    std::ifstream maps("/proc/" + std::to_string(pid()) + "/maps");
    std::set<std::string> objects;
    for (std::string line; std::getline(maps, line);) {
        // Entries such as [heap] have no slash; the set counts a file mapped in several pieces
        // once.
        size_t slash = line.find('/');
        if (slash != std::string::npos)
            objects.insert(line.substr(slash));
    }
    return objects.size();
}
