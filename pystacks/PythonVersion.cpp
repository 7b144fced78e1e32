/*
 * Takes the version from the exported number if there is one, otherwise from the name of the file
 * that Py_GetVersion is mapped from. An unreadable number does not fall back to the name: it gives
 * no version.
 */
#include "pystacks/PythonVersion.h"

#include "pystacks/TargetMemory.h"

#include "corpse/CorpseSnapshot.h"
#include "details/SnapshotDetails.h"

#include <charconv>
#include <string>

namespace Zor::PythonStacks {

namespace {

// "python3.10" in "/usr/lib/libpython3.10.so.1.0" or "/usr/bin/python3.10".
std::optional<PythonVersion> versionInName(const std::string& path)
{
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
    std::string name = path.substr(path.rfind('/') + 1);
    size_t at = name.find("python3.");
    if (at == std::string::npos)
        return std::nullopt;
    // Skips the 8 characters of "python3."; parsing stops at the first non-digit, so "10.so.1.0"
    // gives 10, while "python3.so" has no digits and gives nothing.
    const char* digits = name.c_str() + at + 8;
    PythonVersion version { 3, 0, 0 };
    auto [end, error] = std::from_chars(digits, name.c_str() + name.size(), version.minor);
    if (error != std::errc() || end == digits)
        return std::nullopt;
    return version;
}

} // namespace

std::optional<PythonVersion> findPythonVersion(Corpse::Snapshot& snapshot, TargetMemory& memory)
{
    if (Corpse::Address exported = snapshot.symbol("Py_Version")) {
        auto hex = memory.value<uint32_t>(exported.value());
        if (!hex)
            return std::nullopt;
        // The top byte is the major version and the next the minor: 0x030B04F0 gives 3 and 11.
        return PythonVersion { *hex >> 24, (*hex >> 16) & 0xff, *hex };
    }
    // Before 3.11 the version is only a string that the interpreter writes at start-up; the file's name says it.
    Corpse::Address function = snapshot.symbol("Py_GetVersion");
    if (!function)
        return std::nullopt;
    auto region = Corpse::SnapshotDetails(snapshot).regionHolding(function.value());
    if (!region || !region->fileBacked)
        return std::nullopt;
    return versionInName(region->path);
}

} // namespace Zor::PythonStacks
