// Writes the seed inputs of the ELF and Mach-O walk fuzzers, as FuzzedTarget encodes them:
//   FuzzSeedMaker ELF_SEED_DIR MACHO_SEED_DIR
// The ELF seeds are walks of this process's own image list, recorded read by read as the fuzzer repeats them,
// and two image lists whose hash chains never end. The Mach-O seeds are image lists laid out as the dynamic
// linker leaves them, since no Mach-O image is loaded here.

#include "FakeAddressSpace.h"
#include "FuzzedTarget.h"

#include "DynamicLinkerLocator.h"
#include "corpse/ElfImageList.h"
#include "corpse/SymbolLimits.h"

#include <elf.h>
#include <link.h>
#include <mach-o/dyld_images.h>
#include <mach-o/loader.h>
#include <sys/auxv.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <fstream>
#include <string>
#include <vector>

using namespace Zor::Corpse;
using Zor::Corpse::Fuzz::FakeAddressSpace;
using Zor::Corpse::Fuzz::FuzzedTargetWriter;

namespace {

// Reads this process's own memory for a walk, keeping every range the walk read so that a seed holds them.
class OwnMemoryRecorder {
public:
    template<typename T> using Span = FakeAddressSpace::Span<T>;
    template<typename T> using Ptr = FakeAddressSpace::Ptr<T>;

    static size_t pageSize() { return FakeAddressSpace::pageSize(); }

    template<typename T> Span<T> span(Address address, size_t count)
    {
        record(address.value(), count * sizeof(T));
        return m_space.span<T>(address, count);
    }
    template<typename T> Ptr<T> ptr(Address address)
    {
        record(address.value(), sizeof(T));
        return m_space.ptr<T>(address);
    }
    bool readExactly(uint64_t address, void* buffer, size_t length)
    {
        record(address, length);
        return m_space.readExactly(address, buffer, length);
    }

    void writeTo(FuzzedTargetWriter& writer) const
    {
        for (const auto& [address, bytes] : m_ranges)
            writer.bytes(address, bytes);
    }

private:
    // A range this process does not map whole is not recorded: the fake space lacks it too.
    void record(uint64_t address, size_t length)
    {
        std::vector<uint8_t> bytes(length);
        iovec local { bytes.data(), length };
        iovec remote { reinterpret_cast<void*>(address), length };
        if (!length || process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(length))
            return;
        m_space.write(address, bytes);
        m_ranges.emplace_back(address, std::move(bytes));
    }

    FakeAddressSpace m_space;
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> m_ranges;
};

bool save(const std::string& path, const FuzzedTargetWriter& writer)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(writer.input().data()), static_cast<std::streamsize>(writer.input().size()));
    if (!file) {
        std::fprintf(stderr, "FuzzSeedMaker: could not write %s\n", path.c_str());
        return false;
    }
    return true;
}

uint32_t gnuHash(std::string_view name)
{
    uint32_t hash = 5381;
    for (unsigned char c : name)
        hash = hash * 33 + c;
    return hash;
}

// A chain of this process's C library alone: the program, into which clang links the sanitizers' run-time, and
// their shared libraries define its string functions plainly. A walk over it meets the C library's indirect
// functions and the relocations that resolve them, and a seed of it stays small.
Address cLibraryChain()
{
    static r_debug record {};
    static link_map maps[64] {};
    record.r_version = 1;
    link_map* previous = nullptr;
    size_t count = 0;
    for (link_map* map = _r_debug.r_map; map && count < std::size(maps); map = map->l_next) {
        if (!map->l_name || !std::strstr(map->l_name, "/libc.so"))
            continue;
        link_map& copy = maps[count++];
        copy = *map;
        copy.l_next = nullptr;
        copy.l_prev = previous;
        (previous ? previous->l_next : record.r_map) = &copy;
        previous = &copy;
    }
    return Address(reinterpret_cast<uintptr_t>(&record));
}

// The fuzzer looks up the seed's name, then "tolower": both walks are recorded. The walk starts where the
// auxiliary vector leads, or at the C library's chain above (the seed then carries no auxiliary vector).
bool ownWalk(const std::string& directory, const std::string& name, bool cLibraryAlone = false)
{
    std::vector<uint64_t> auxv { AT_PHDR, getauxval(AT_PHDR), AT_PHNUM, getauxval(AT_PHNUM), AT_PHENT, getauxval(AT_PHENT), AT_NULL, 0 };
    OwnMemoryRecorder recorder;
    std::optional<uint64_t> rDebug;
    if (cLibraryAlone) {
        auxv.clear();
        rDebug = cLibraryChain().value();
    } else
        rDebug = Zor::Mach::DynamicLinkerLocator::rDebugAddress(auxv, recorder);
    if (!rDebug || !*rDebug) {
        std::fprintf(stderr, "FuzzSeedMaker: this process's r_debug was not found\n");
        return false;
    }
    ReadBudget budget { SymbolLimits::readBudgetPages };
    ElfImageList<OwnMemoryRecorder> list(recorder, budget);
    Address found = list.lookUp(Address(*rDebug), name);
    list.lookUp(Address(*rDebug), "tolower");
    FuzzedTargetWriter writer(Address(*rDebug), name, auxv);
    recorder.writeTo(writer);

    // The seed must lead the fuzzer's walk where this process's own led.
    FakeAddressSpace replayed;
    Zor::Corpse::Fuzz::FuzzedTarget target;
    ReadBudget again { SymbolLimits::readBudgetPages };
    if (!Zor::Corpse::Fuzz::FuzzedTarget::decode(writer.input(), target, replayed)
        || ElfImageList<FakeAddressSpace>(replayed, again).lookUp(target.start, target.name) != found) {
        std::fprintf(stderr, "FuzzSeedMaker: the seed for %s does not repeat the walk\n", name.c_str());
        return false;
    }
    return save(directory + (cLibraryAlone ? "/libc-" : "/own-") + name, writer);
}

// An r_debug record, one link_map and one image, whose every symbol is "tolower" hidden by its version.
constexpr uint64_t recordAddress = 0x10000000;
constexpr uint64_t imageAddress = 0x20000000;
constexpr uint64_t stringsOffset = 0x800;
constexpr uint64_t hashOffset = 0x1000;

void hostileImage(FuzzedTargetWriter& writer, bool gnu, uint64_t symbolsOffset, uint64_t versionsOffset)
{
    r_debug record {};
    record.r_version = 1;
    record.r_map = reinterpret_cast<link_map*>(recordAddress + sizeof(r_debug));
    writer.put(recordAddress, record);
    link_map map {};
    map.l_addr = imageAddress;
    map.l_ld = reinterpret_cast<ElfW(Dyn)*>(imageAddress);
    writer.put(recordAddress + sizeof(r_debug), map);

    Elf64_Dyn entries[] {
        { gnu ? DT_GNU_HASH : DT_HASH, { imageAddress + hashOffset } },
        { DT_STRTAB, { imageAddress + stringsOffset } },
        { DT_SYMTAB, { imageAddress + symbolsOffset } },
        { DT_STRSZ, { 9 } },
        { DT_SYMENT, { sizeof(Elf64_Sym) } },
        { DT_VERSYM, { imageAddress + versionsOffset } },
        { DT_NULL, { 0 } },
    };
    writer.put(imageAddress, entries);
    writer.put(imageAddress + stringsOffset, "\0tolower");
}

bool loopingSysvChain(const std::string& directory, uint32_t loopLength)
{
    FuzzedTargetWriter writer(Address(recordAddress), "tolower");
    uint64_t symbolsOffset = 0x2000;
    uint64_t versionsOffset = 0x3000;
    hostileImage(writer, false, symbolsOffset, versionsOffset);
    uint32_t header[3] { 1, 1u << 24, 1 }; // one bucket, 2^24 chain slots, the bucket leading to symbol 1
    writer.put(imageAddress + hashOffset, header);
    for (uint32_t index = 1; index <= loopLength; ++index) {
        writer.put<uint32_t>(imageAddress + hashOffset + 12 + index * 4, index == loopLength ? 1 : index + 1);
        writer.put(imageAddress + symbolsOffset + index * sizeof(Elf64_Sym), Elf64_Sym { 1, ELF64_ST_INFO(STB_GLOBAL, STT_FUNC), 0, 1, 0x10, 0 });
        writer.put<Elf64_Half>(imageAddress + versionsOffset + index * 2, 0x8002);
    }
    return save(directory + "/sysv-chain-loop-of-" + std::to_string(loopLength), writer);
}

bool endlessGnuChain(const std::string& directory, uint32_t chainLength)
{
    FuzzedTargetWriter writer(Address(recordAddress), "tolower");
    uint64_t chainOffset = hashOffset + 28;
    uint64_t symbolsOffset = (chainOffset + chainLength * 4 + 0xfff) & ~0xfffull;
    uint64_t versionsOffset = (symbolsOffset + (chainLength + 1) * sizeof(Elf64_Sym) + 0xfff) & ~0xfffull;
    hostileImage(writer, true, symbolsOffset, versionsOffset);
    uint32_t header[7] { 1, 1, 1, 0, 0xffffffff, 0xffffffff, 1 }; // a bucket, symbols from 1, a full Bloom word
    writer.put(imageAddress + hashOffset, header);
    uint32_t matching = gnuHash("tolower") & ~1u;
    writer.fill(imageAddress + chainOffset, chainLength * 4, { reinterpret_cast<const uint8_t*>(&matching), 4 });
    Elf64_Sym symbol { 1, ELF64_ST_INFO(STB_GLOBAL, STT_FUNC), 0, 1, 0x10, 0 };
    writer.fill(imageAddress + symbolsOffset, (chainLength + 1) * sizeof(Elf64_Sym), { reinterpret_cast<const uint8_t*>(&symbol), sizeof(symbol) });
    Elf64_Half hidden = 0x8002;
    writer.fill(imageAddress + versionsOffset, (chainLength + 1) * 2, { reinterpret_cast<const uint8_t*>(&hidden), 2 });
    return save(directory + "/gnu-chain-without-end", writer);
}

// A trie of one level: the root's edges each carry a whole name to its terminal node.
std::vector<uint8_t> trieOf(const std::vector<std::pair<std::string, uint64_t>>& exports, uint64_t flags)
{
    std::vector<uint8_t> root { 0, static_cast<uint8_t>(exports.size()) };
    size_t rootSize = root.size();
    for (const auto& entry : exports)
        rootSize += entry.first.size() + 1 + 1;
    std::vector<uint8_t> children;
    for (const auto& [name, value] : exports) {
        root.insert(root.end(), name.begin(), name.end());
        root.push_back(0);
        root.push_back(static_cast<uint8_t>(rootSize + children.size())); // small tries: one-byte offsets
        std::vector<uint8_t> terminal { static_cast<uint8_t>(flags) };
        for (uint64_t rest = value;; rest >>= 7) {
            terminal.push_back(static_cast<uint8_t>((rest & 0x7f) | (rest >> 7 ? 0x80 : 0)));
            if (!(rest >> 7))
                break;
        }
        if (flags & EXPORT_SYMBOL_FLAGS_REEXPORT)
            terminal.push_back(0); // the same name in the library of that ordinal
        children.push_back(static_cast<uint8_t>(terminal.size()));
        children.insert(children.end(), terminal.begin(), terminal.end());
        children.push_back(0);
    }
    root.insert(root.end(), children.begin(), children.end());
    return root;
}

constexpr uint64_t textAddress = 0x100000000;
constexpr uint64_t linkEditFileOffset = 0x8000;

// A header and its load commands, with the trie two pages on in the link-edit segment.
void machOImage(FuzzedTargetWriter& writer, uint64_t header, const std::vector<uint8_t>& trie, bool exportsTrieCommand)
{
    std::vector<uint8_t> commands;
    auto append = [&](const auto& command) {
        const auto* raw = reinterpret_cast<const uint8_t*>(&command);
        commands.insert(commands.end(), raw, raw + sizeof(command));
    };
    segment_command_64 text {};
    text.cmd = LC_SEGMENT_64;
    text.cmdsize = sizeof(text);
    std::memcpy(text.segname, SEG_TEXT, sizeof(SEG_TEXT));
    text.vmaddr = textAddress;
    append(text);
    segment_command_64 linkEdit {};
    linkEdit.cmd = LC_SEGMENT_64;
    linkEdit.cmdsize = sizeof(linkEdit);
    std::memcpy(linkEdit.segname, SEG_LINKEDIT, sizeof(SEG_LINKEDIT));
    linkEdit.vmaddr = textAddress + 0x2000;
    linkEdit.fileoff = linkEditFileOffset;
    linkEdit.filesize = 0x1000;
    append(linkEdit);
    uint32_t trieOffset = linkEditFileOffset + 0x10;
    if (exportsTrieCommand) {
        append(linkedit_data_command { LC_DYLD_EXPORTS_TRIE, sizeof(linkedit_data_command), trieOffset, static_cast<uint32_t>(trie.size()) });
    } else {
        dyld_info_command info {};
        info.cmd = LC_DYLD_INFO_ONLY;
        info.cmdsize = sizeof(info);
        info.export_off = trieOffset;
        info.export_size = static_cast<uint32_t>(trie.size());
        append(info);
    }
    // A command the walk passes over: a UUID's, with its 16 bytes.
    append(load_command { LC_UUID, 24 });
    commands.resize(commands.size() + 16);

    mach_header_64 machHeader {};
    machHeader.magic = MH_MAGIC_64;
    machHeader.ncmds = 4;
    machHeader.sizeofcmds = static_cast<uint32_t>(commands.size());
    machHeader.filetype = MH_DYLIB;
    writer.put(header, machHeader);
    writer.bytes(header + sizeof(machHeader), commands);
    writer.bytes(header + 0x2000 + 0x10, trie);
}

bool machOList(const std::string& directory, const std::string& seedName, const std::vector<std::vector<uint8_t>>& tries, bool exportsTrieCommand)
{
    constexpr uint64_t record = 0x10000000;
    constexpr uint64_t firstImage = 0x20000000;
    FuzzedTargetWriter writer(Address(record), "zorTarget");
    dyld_all_image_infos infos {};
    infos.version = 17;
    infos.infoArrayCount = static_cast<uint32_t>(tries.size());
    infos.infoArray = reinterpret_cast<const dyld_image_info*>(record + 0x1000);
    writer.put(record, infos);
    for (size_t i = 0; i < tries.size(); ++i) {
        uint64_t header = firstImage + i * 0x10000;
        dyld_image_info info {};
        info.imageLoadAddress = reinterpret_cast<const mach_header*>(header);
        writer.put(record + 0x1000 + i * sizeof(info), info);
        machOImage(writer, header, tries[i], exportsTrieCommand);
    }
    return save(directory + "/" + seedName, writer);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: FuzzSeedMaker ELF_SEED_DIR MACHO_SEED_DIR\n");
        return 2;
    }
    std::string elf = argv[1];
    std::string machO = argv[2];
    bool saved = true;
    for (const char* name : { "tolower", "qsort", "environ", "pthread_cond_wait", "clock_gettime", "zorNoSuchName" })
        saved &= ownWalk(elf, name);
    // Indirect functions: one its own image's relocation resolves, one only other images' references bind.
    for (const char* name : { "memcpy", "strstr" })
        saved &= ownWalk(elf, name, true);
    saved &= loopingSysvChain(elf, 1);
    saved &= loopingSysvChain(elf, 2);
    saved &= endlessGnuChain(elf, 16384);

    auto target = trieOf({ { "_other", 0x10 }, { "_zorTarget", 0x1234 } }, EXPORT_SYMBOL_FLAGS_KIND_REGULAR);
    auto absolute = trieOf({ { "_zorTarget", 0xfeed0000 } }, EXPORT_SYMBOL_FLAGS_KIND_ABSOLUTE);
    auto reExport = trieOf({ { "_zorTarget", 1 } }, EXPORT_SYMBOL_FLAGS_REEXPORT);
    auto unrelated = trieOf({ { "_unrelated", 0x20 } }, EXPORT_SYMBOL_FLAGS_KIND_REGULAR);
    saved &= machOList(machO, "one-image", { target }, false);
    saved &= machOList(machO, "exports-trie-command", { target }, true);
    saved &= machOList(machO, "found-in-the-third-image", { unrelated, reExport, target }, false);
    saved &= machOList(machO, "absolute", { absolute }, false);
    return saved ? 0 : 1;
}
