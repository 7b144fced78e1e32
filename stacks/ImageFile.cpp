#include "stacks/ImageFile.h"

#include "ProcFiles.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstring>
#include <vector>

namespace Zor::Stacks {

namespace {

// An image copied out of memory larger than this is surely not one.
constexpr uint64_t largestImageCopy = 1ull << 30;

// Only the very file that was mapped describes the code in memory: a file put at the same path since is another.
bool isMappedFile(int fd, const Corpse::RegionDetails& region)
{
    struct stat status;
    return fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_ino == region.inode
        && status.st_dev == makedev(region.deviceMajor, region.deviceMinor);
}

} // namespace

Linux::UniqueFd ImageFile::openMappedRegion(const Corpse::RegionDetails& region, pid_t filesPid)
{
    std::string path = Linux::ProcFiles::mappedFilePath(filesPid, region.start, region.end);
    Linux::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.valid() && !isMappedFile(fd.get(), region))
        fd.reset();
    return fd;
}

Linux::UniqueFd ImageFile::openMapped(const MappedImage& image, pid_t filesPid)
{
    return openMappedRegion(image.regions.front(), filesPid);
}

Linux::UniqueFd ImageFile::openInRoot(const MappedImage& image, const Linux::FilesInRoot& root)
{
    if (image.path.empty() || image.path[0] != '/')
        return {};
    std::optional<Linux::FilesInRoot::Opened> opened = root.openRegular(root.insidePath(image.path));
    if (!opened || !isMappedFile(opened->fd.get(), image.regions.front()))
        return {};
    return std::move(opened->fd);
}

// Each readable region's bytes go where they lie in the file. The section headers seldom lie in a mapped page, so
// a file image made of mapped segments forgets them; the vDSO is mapped whole and keeps its own.
Linux::UniqueFd ImageFile::copyFromMemory(const MappedImage& image, StackMemory& memory)
{
    Linux::UniqueFd fd(memfd_create("zor-stacks-image", MFD_CLOEXEC));
    if (!fd.valid())
        return {};
    for (const Corpse::RegionDetails& region : image.regions) {
        uint64_t size = region.end - region.start;
        if (!region.readable || size > largestImageCopy || region.fileOffset > largestImageCopy)
            continue;
        std::vector<uint8_t> bytes(size);
        if (!memory.copy(region.start, bytes.data(), size))
            continue;
        if (pwrite(fd.get(), bytes.data(), size, static_cast<off_t>(region.fileOffset)) != static_cast<ssize_t>(size))
            return {};
    }
    Elf64_Ehdr header;
    if (pread(fd.get(), &header, sizeof header, 0) != sizeof header || std::memcmp(header.e_ident, ELFMAG, SELFMAG))
        return {};
    if (!image.isKernelImage()) {
        header.e_shoff = 0;
        header.e_shnum = 0;
        header.e_shstrndx = 0;
        if (pwrite(fd.get(), &header, sizeof header, 0) != sizeof header)
            return {};
    }
    return fd;
}

ImageFile ImageFile::open(const MappedImage& image, pid_t filesPid, const Linux::FilesInRoot& root,
    StackMemory& memory, DebugInfoBudget& budget)
{
    std::string passedOver;
    if (!image.isKernelImage() && filesPid > 0) {
        Source source = Source::MappedFile;
        Linux::UniqueFd fd = openMapped(image, filesPid);
        if (!fd.valid()) {
            source = Source::PathInRoot;
            fd = openInRoot(image, root);
        }
        // Its own debug sections are inflated as its frames are named, like those of a separate debug file.
        if (fd.valid()) {
            std::optional<std::string> over = budget.chargeInflated(fd.get());
            if (!over)
                return ImageFile(std::move(fd), source);
            passedOver = "the file " + image.path + " was passed over for its bytes in memory: " + *over;
        }
    }
    if (Linux::UniqueFd fd = copyFromMemory(image, memory); fd.valid())
        return ImageFile(std::move(fd), Source::Memory, std::move(passedOver));
    return ImageFile({}, Source::None, std::move(passedOver));
}

} // namespace Zor::Stacks
