/*
 * Wraps the caller's lines in a script that python3 runs and then waits on, and counts the files
 * that process has mapped.
 */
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

// Whichever python3 the path names, as a user would run it.
StartedPython::StartedPython(const std::string& lines)
    : m_target("/usr/bin/env", { "python3", "-c", scriptRunning(lines) })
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
