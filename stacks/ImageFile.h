// A descriptor of the ELF file behind a mapped image, found the way the process itself sees it, so that images in
// another mount namespace and files deleted since they were mapped are found too. When no file can be had, or the
// one found is not the one mapped, the image's own bytes in the corpse stand in for it (always for the vDSO).
#pragma once

#include "stacks/MappedImage.h"

#include "UniqueFd.h"

#include <sys/types.h>

namespace Zor::Corpse {
class Memory;
}

namespace Zor::Stacks {

class ImageFile {
public:
    enum class Source : uint8_t { MappedFile, PathInRoot, Memory, None };

    // filesPid's /proc entries show the corpse's files.
    static ImageFile open(const MappedImage&, pid_t filesPid, Corpse::Memory&);

    bool isOpen() const { return m_fd.valid(); }
    Source source() const { return m_source; }
    // Gives the descriptor away.
    int release() { return m_fd.release(); }

private:
    ImageFile(Linux::UniqueFd fd, Source source)
        : m_fd(std::move(fd))
        , m_source(source)
    {
    }

    static Linux::UniqueFd openMapped(const MappedImage&, pid_t filesPid);
    static Linux::UniqueFd openInRoot(const MappedImage&, pid_t filesPid);
    static Linux::UniqueFd copyFromMemory(const MappedImage&, Corpse::Memory&);

    Linux::UniqueFd m_fd;
    Source m_source;
};

} // namespace Zor::Stacks
