/*
 * Weighs a file's debug information against running allowances before libdw gets to inflate it. A
 * walk over the ELF section headers adds up the inflated sizes they declare, without inflating
 * anything. Each charge compares first and subtracts only when the file fits, so a refusal leaves
 * the allowance as it was.
 */
#include "stacks/DebugInfoBudget.h"

#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace Zor::Stacks {

namespace {

struct ElfEnd {
    void operator()(Elf* elf) const { elf_end(elf); }
};

// Rounds up, so 256 MiB and one byte reads as 257 MiB and not as the limit itself.
std::string mebibytes(uint64_t bytes)
{
    return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MiB";
}

// A .zdebug section begins with "ZLIB" and the inflated size, big-endian.
std::optional<uint64_t> zdebugSize(int fd, const GElf_Shdr& header)
{
    unsigned char start[12];
    if (header.sh_size < sizeof start
        || pread(fd, start, sizeof start, static_cast<off_t>(header.sh_offset)) != static_cast<ssize_t>(sizeof start)
        || std::memcmp(start, "ZLIB", 4) != 0)
        return std::nullopt;
    uint64_t size = 0;
    // Bytes 4 to 11, highest first: 00 00 00 00 00 01 00 00 gives 65536.
    for (size_t i = 4; i < sizeof start; ++i)
        size = size << 8 | start[i];
    return size;
}

// A sum that wrapped would look small and fit the budget; at UINT64_MAX it stays over every limit.
uint64_t saturatingAdd(uint64_t a, uint64_t b)
{
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

} // namespace

std::optional<uint64_t> DebugInfoBudget::inflatedSize(int fd)
{
    // libelf requires this call before elf_begin.
    if (elf_version(EV_CURRENT) == EV_NONE)
        return std::nullopt;
    std::unique_ptr<Elf, ElfEnd> elf(elf_begin(fd, ELF_C_READ_MMAP, nullptr));
    size_t names = 0;
    if (!elf || elf_kind(elf.get()) != ELF_K_ELF || elf_getshdrstrndx(elf.get(), &names) != 0)
        return std::nullopt;
    uint64_t total = 0;
    for (Elf_Scn* section = elf_nextscn(elf.get(), nullptr); section; section = elf_nextscn(elf.get(), section)) {
        GElf_Shdr header;
        if (!gelf_getshdr(section, &header) || header.sh_type == SHT_NOBITS)
            continue;
        if (header.sh_flags & SHF_COMPRESSED) {
            GElf_Chdr compression;
            if (gelf_getchdr(section, &compression))
                total = saturatingAdd(total, compression.ch_size);
            // Counted by its compression header alone, so a .zdebug name cannot count it twice.
            continue;
        }
        const char* name = elf_strptr(elf.get(), names, header.sh_name);
        if (name && std::strncmp(name, ".zdebug", 7) == 0)
            total = saturatingAdd(total, zdebugSize(fd, header).value_or(0));
    }
    return total;
}

std::optional<std::string> DebugInfoBudget::chargeCrc(uint64_t size)
{
    if (size > m_crcLeft)
        return "checking its CRC would read " + mebibytes(size) + ", over what is left of the budget of "
            + mebibytes(crcBytes);
    // Spent even if the CRC then differs: DebugFiles::openFirst charges before it reads and gives
    // nothing back.
    m_crcLeft -= size;
    return std::nullopt;
}

std::optional<std::string> DebugInfoBudget::chargeInflated(int fd)
{
    uint64_t size = inflatedSize(fd).value_or(0);
    if (size > inflatedBytesPerFile)
        return "its compressed sections would take " + mebibytes(size) + " inflated, over the budget of "
            + mebibytes(inflatedBytesPerFile) + " a file";
    // Four files of 256 MiB use up the whole 1 GiB; after them only a file that counts as zero
    // still fits.
    if (size > m_inflatedLeft)
        return "its compressed sections would take " + mebibytes(size) + " inflated, over what is left of the budget of "
            + mebibytes(inflatedBytes);
    m_inflatedLeft -= size;
    return std::nullopt;
}

} // namespace Zor::Stacks
