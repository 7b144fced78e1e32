/*
 * Loads a file by opening it first and then checking type and size on the open descriptor, so the
 * file measured is the one read even if the path is replaced meanwhile.
 */
#include "ProgramFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/stat.h>

namespace Zor {

namespace {

// unique_ptr calls this only for a non-null pointer, so a failed open never reaches fclose.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

std::string reasonFrom(const char* what, int error)
{
    return std::string(what) + ": " + std::strerror(error);
}

} // namespace

Outcome<std::vector<std::byte>, std::string> ProgramFile::load(const char* path)
{
    const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path, "rbe"));
    if (!file)
        return reasonFrom("cannot open", errno);

    struct stat status {};
    if (fstat(fileno(file.get()), &status) != 0)
        return reasonFrom("cannot examine", errno);
    if (!S_ISREG(status.st_mode))
        return std::string("not a regular file");
    if (static_cast<std::uintmax_t>(status.st_size) > maximumBytes)
        return std::string("larger than the 1 GiB this reader takes");

    // One byte more than the size, to notice a file that grew while being read.
    std::vector<std::byte> bytes(static_cast<std::size_t>(status.st_size) + 1);
    // A 10-byte file gets an 11-byte buffer: 10 bytes read is a match, 11 means it grew, 9 that it
    // shrank.
    const std::size_t read = std::fread(bytes.data(), 1, bytes.size(), file.get());
    if (std::ferror(file.get()))
        return reasonFrom("cannot read", errno);
    if (read != static_cast<std::size_t>(status.st_size))
        return std::string("changed size while being read");
    bytes.pop_back();
    return bytes;
}

} // namespace Zor
