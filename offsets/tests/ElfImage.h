#pragma once

#include <cstdint>
#include <elf.h>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ZorOffsetsTest {

// What the tests ask of a 64-bit little-endian ELF file: its type, its named sections, its loadable segments and its
// dynamic entries. Parsing reads only inside the given bytes; anything out of bounds makes the image unreadable.
class ElfImage {
public:
    struct Section {
        std::string name;
        Elf64_Shdr header;
    };

    static std::optional<ElfImage> parse(std::span<const std::byte> bytes);

    std::uint16_t type() const { return m_header.e_type; }
    std::optional<Section> section(std::string_view name) const;
    // The section whose file bytes hold the offset.
    std::optional<Section> sectionHoldingOffset(std::uint64_t fileOffset) const;
    // The loadable segment whose addresses hold the virtual address.
    std::optional<Elf64_Phdr> loadSegmentHolding(std::uint64_t address) const;
    std::optional<std::uint64_t> dynamicValue(std::int64_t tag) const;
    const std::vector<std::string>& neededLibraries() const { return m_needed; }

private:
    Elf64_Ehdr m_header{};
    std::vector<Section> m_sections;
    std::vector<Elf64_Phdr> m_segments;
    std::vector<Elf64_Dyn> m_dynamic;
    std::vector<std::string> m_needed;
};

} // namespace ZorOffsetsTest
