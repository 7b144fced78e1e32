// Words of a corpse's memory for the unwinder, read page by page through the snapshot's Memory. The pages a
// thread's unwind touches are few and touched again and again, so each is mapped once and kept while the
// unwinder lives; a page that cannot be read is remembered as such. Or the bytes of a capture of threads, which
// holds their stacks alone: nothing else of the process is read, and what is not there says why.
#pragma once

#include "corpse/CorpseMemory.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace Zor::Corpse {
class ThreadCapture;
}

namespace Zor::Stacks {

class ImageCode;

class StackMemory {
public:
    // Borrows the memory, which must outlive this.
    explicit StackMemory(Corpse::Memory&);
    // Its stacks, and the code of its images from their files (LeafFrame reads the instructions of a leaf).
    explicit StackMemory(const Corpse::ThreadCapture&);
    ~StackMemory();
    StackMemory(StackMemory&&) noexcept;
    StackMemory& operator=(StackMemory&&) = delete;

    std::optional<uint64_t> word(uint64_t address);
    // Copies size bytes at address; false when any of them cannot be read.
    bool read(uint64_t address, void* buffer, size_t size);
    // The same for a large range read once (an image's bytes), past the page cache.
    bool copy(uint64_t address, void* buffer, size_t size);
    // Why the bytes at address cannot be read, when there is more to say than that they are not mapped.
    std::string whyUnreadable(uint64_t address) const;

private:
    const uint8_t* page(uint64_t pageAddress);

    // Past this many pages the cache starts over, so that a hostile walk cannot hold the whole corpse mapped.
    static constexpr size_t maximumCachedPages = 4096;

    bool readCaptured(uint64_t address, uint8_t* buffer, size_t size);

    Corpse::Memory* m_memory { nullptr };
    const Corpse::ThreadCapture* m_capture { nullptr };
    std::unique_ptr<ImageCode> m_code; // a capture's
    uint64_t m_pageSize;
    std::unordered_map<uint64_t, Corpse::Memory::Mapping> m_pages; // a failed page maps to an empty mapping
};

} // namespace Zor::Stacks
