/*
 * Reads the map_files link of one address range and uses it to correct the name and deleted flag
 * that a VMA got from elsewhere.
 */
#include "MappedFiles.h"

#include "ProcFiles.h"
#include "Vma.h"

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace Zor::Linux {

namespace {

constexpr std::string_view deletedMark = " (deleted)";

} // namespace

std::optional<MappedFiles::MappedFile> MappedFiles::read(pid_t pid, uint64_t start, uint64_t end)
{
    char range[48];
    std::snprintf(range, sizeof range, "map_files/%" PRIx64 "-%" PRIx64, start, end);
    const std::string link = ProcFiles::processPath(pid, range);
    // One byte more than a longest path with its mark: readlink does not say when it cuts a name
    // short, so a completely filled buffer counts as cut.
    char path[PATH_MAX + deletedMark.size() + 1];
    ssize_t length = ::readlink(link.c_str(), path, sizeof path);
    if (length < 0 || size_t(length) == sizeof path)
        return std::nullopt;
    MappedFile file { std::string(path, size_t(length)), std::nullopt };
    // Following the link reaches the file itself, whose link count is 0 once it is deleted.
    struct stat status {};
    if (::stat(link.c_str(), &status) == 0)
        file.deleted = status.st_nlink == 0;
    return file;
}

void MappedFiles::takeTrueName(pid_t pid, Vma& vma)
{
    if (!vma.inode)
        return;
    std::optional<MappedFile> file = read(pid, vma.start, vma.end);
    if (!file)
        return;
    vma.path = std::move(file->path);
    // Unknown counts as not deleted; the mark then stays in the path, since it may belong to a
    // live file's own name.
    vma.deleted = file->deleted.value_or(false);
    if (vma.deleted && vma.path.ends_with(deletedMark))
        vma.path.resize(vma.path.size() - deletedMark.size());
}

} // namespace Zor::Linux
