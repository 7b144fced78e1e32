// A descriptor of the ELF file behind a mapped image, found the way the process itself sees it, so that images in
// another mount namespace or root and files deleted since they were mapped are found too. When no file can be had,
// the one found is not the one mapped, or its debug information is over the budget, the image's own bytes in the
// corpse, or in a capture of threads, stand in for it (always for the vDSO).
#pragma once

#include "stacks/DebugInfoBudget.h"
#include "stacks/MappedImage.h"
#include "stacks/StackMemory.h"

#include "FilesInRoot.h"
#include "UniqueFd.h"

#include <string>

#include <sys/types.h>

namespace Zor::Stacks {

class ImageFile {
public:
    enum class Source : uint8_t { MappedFile, PathInRoot, Memory, None };

    // filesPid's /proc entries show the corpse's files; root is its root.
    static ImageFile open(
        const MappedImage&, pid_t filesPid, const Linux::FilesInRoot& root, StackMemory&, DebugInfoBudget&);

    bool isOpen() const { return m_fd.valid(); }
    Source source() const { return m_source; }
    // Why the file was passed over for the image's bytes; empty when it was not.
    const std::string& passedOver() const { return m_passedOver; }
    // Gives the descriptor away.
    int release() { return m_fd.release(); }

    // The very file behind one region, as filesPid's map_files show it; invalid when it is not the one mapped.
    static Linux::UniqueFd openMappedRegion(const Corpse::RegionDetails&, pid_t filesPid);

private:
    ImageFile(Linux::UniqueFd fd, Source source, std::string passedOver = {})
        : m_fd(std::move(fd))
        , m_source(source)
        , m_passedOver(std::move(passedOver))
    {
    }

    static Linux::UniqueFd openMapped(const MappedImage&, pid_t filesPid);
    static Linux::UniqueFd openInRoot(const MappedImage&, const Linux::FilesInRoot&);
    static Linux::UniqueFd copyFromMemory(const MappedImage&, StackMemory&);

    Linux::UniqueFd m_fd;
    Source m_source;
    std::string m_passedOver;
};

} // namespace Zor::Stacks
