/*
 * Copies the headers, section names and dynamic entries out of an ELF file, so the finished image
 * no longer refers to the bytes it came from. Parsing goes from the file header to the section and
 * segment tables, then to the names, and last to the dynamic section, which is found by name. The
 * lookups are linear scans over those copies that give the first match or nothing.
 */
#include "ElfImage.h"

#include <cstring>

namespace ZorOffsetsTest {

namespace {

// Copies rather than casts, since the offset comes from the file and may not be aligned for T.
template <typename T>
std::optional<T> readAt(std::span<const std::byte> bytes, std::uint64_t offset)
{
    // The first test keeps the subtraction from wrapping. With 100 bytes and an 8-byte T, offset
    // 92 is the last that fits.
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T))
        return std::nullopt;
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

// A NUL-terminated string that starts inside the table and ends before it does.
std::optional<std::string> stringAt(std::span<const std::byte> bytes, const Elf64_Shdr& table, std::uint64_t offset)
{
    if (table.sh_offset > bytes.size() || table.sh_size > bytes.size() - table.sh_offset || offset >= table.sh_size)
        return std::nullopt;
    const auto* begin = reinterpret_cast<const char*>(bytes.data() + table.sh_offset + offset);
    const std::size_t room = table.sh_size - offset;
    // strnlen gives the full room when it meets no NUL, which means the string runs past its
    // table.
    const std::size_t length = strnlen(begin, room);
    if (length == room)
        return std::nullopt;
    return std::string(begin, length);
}

// Grows item by item instead of reserving count, so an absurd count from the file fails at the
// first item out of bounds, not in a huge allocation.
template <typename T>
std::optional<std::vector<T>> readArray(std::span<const std::byte> bytes, std::uint64_t offset, std::uint64_t count)
{
    std::vector<T> items;
    for (std::uint64_t i = 0; i < count; ++i) {
        const auto item = readAt<T>(bytes, offset + i * sizeof(T));
        if (!item)
            return std::nullopt;
        items.push_back(*item);
    }
    return items;
}

} // namespace

std::optional<ElfImage> ElfImage::parse(std::span<const std::byte> bytes)
{
    ElfImage image;
    const auto header = readAt<Elf64_Ehdr>(bytes, 0);
    // The entry sizes must equal the struct sizes because readArray steps by sizeof(T).
    if (!header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_ident[EI_CLASS] != ELFCLASS64
        || header->e_ident[EI_DATA] != ELFDATA2LSB || header->e_shentsize != sizeof(Elf64_Shdr)
        || header->e_phentsize != sizeof(Elf64_Phdr))
        return std::nullopt;
    image.m_header = *header;

    const auto sections = readArray<Elf64_Shdr>(bytes, header->e_shoff, header->e_shnum);
    const auto segments = readArray<Elf64_Phdr>(bytes, header->e_phoff, header->e_phnum);
    // This also refuses a file without sections, as any index is then out of range.
    if (!sections || !segments || header->e_shstrndx >= sections->size())
        return std::nullopt;
    image.m_segments = *segments;
    for (const Elf64_Shdr& section : *sections) {
        auto name = stringAt(bytes, (*sections)[header->e_shstrndx], section.sh_name);
        if (!name)
            return std::nullopt;
        image.m_sections.push_back({std::move(*name), section});
    }

    // The lookup goes through m_sections, so it has to follow the loop above. A file without this
    // section is still a valid image, with no dynamic entries.
    const auto dynamic = image.section(".dynamic");
    if (!dynamic)
        return image;
    if (dynamic->header.sh_link >= sections->size())
        return std::nullopt;
    const auto entries = readArray<Elf64_Dyn>(bytes, dynamic->header.sh_offset, dynamic->header.sh_size / sizeof(Elf64_Dyn));
    if (!entries)
        return std::nullopt;
    for (const Elf64_Dyn& entry : *entries) {
        // DT_NULL ends the list; the section may hold spare entries behind it.
        if (entry.d_tag == DT_NULL)
            break;
        image.m_dynamic.push_back(entry);
        if (entry.d_tag != DT_NEEDED)
            continue;
        auto name = stringAt(bytes, (*sections)[dynamic->header.sh_link], entry.d_un.d_val);
        if (!name)
            return std::nullopt;
        image.m_needed.push_back(std::move(*name));
    }
    return image;
}

std::optional<ElfImage::Section> ElfImage::section(std::string_view name) const
{
    for (const Section& section : m_sections)
        if (section.name == name)
            return section;
    return std::nullopt;
}

std::optional<ElfImage::Section> ElfImage::sectionHoldingOffset(std::uint64_t fileOffset) const
{
    // A SHT_NOBITS section such as .bss has a size but takes no file bytes, so its range could
    // falsely cover another section's offset.
    for (const Section& section : m_sections)
        if (section.header.sh_type != SHT_NOBITS && fileOffset >= section.header.sh_offset
            && fileOffset - section.header.sh_offset < section.header.sh_size)
            return section;
    return std::nullopt;
}

std::optional<Elf64_Phdr> ElfImage::loadSegmentHolding(std::uint64_t address) const
{
    // Measured by p_memsz, not p_filesz, so the zero-filled tail of a segment counts too.
    for (const Elf64_Phdr& segment : m_segments)
        if (segment.p_type == PT_LOAD && address >= segment.p_vaddr && address - segment.p_vaddr < segment.p_memsz)
            return segment;
    return std::nullopt;
}

std::optional<std::uint64_t> ElfImage::dynamicValue(std::int64_t tag) const
{
    for (const Elf64_Dyn& entry : m_dynamic)
        if (entry.d_tag == tag)
            return entry.d_un.d_val;
    return std::nullopt;
}

} // namespace ZorOffsetsTest
