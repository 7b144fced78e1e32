#include "stacks/FrameDescriber.h"

#include "stacks/DemangledName.h"

#include <elfutils/libdw.h>

#include <algorithm>
#include <dwarf.h>

namespace Zor::Stacks {

namespace {

std::string hex(const unsigned char* bytes, int length)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// A function's name in DWARF, through its abstract origin: the linkage name when there is one (C++, or C under an
// assembler name), else its name.
std::string functionName(Dwarf_Die* die)
{
    Dwarf_Attribute attribute;
    if (dwarf_attr_integrate(die, DW_AT_linkage_name, &attribute)
        || dwarf_attr_integrate(die, DW_AT_MIPS_linkage_name, &attribute))
        return demangledName(dwarf_formstring(&attribute));
    if (dwarf_attr_integrate(die, DW_AT_name, &attribute))
        return demangledName(dwarf_formstring(&attribute));
    return {};
}

// Where an inlined call was made from, in the function around it.
SourceLocation callSite(Dwarf_Die* inlined, Dwarf_Files* files, size_t fileCount)
{
    SourceLocation location;
    Dwarf_Attribute attribute;
    Dwarf_Word value;
    if (dwarf_attr(inlined, DW_AT_call_file, &attribute) && dwarf_formudata(&attribute, &value) == 0 && files
        && value < fileCount) {
        if (const char* file = dwarf_filesrc(files, value, nullptr, nullptr))
            location.file = file;
    }
    if (dwarf_attr(inlined, DW_AT_call_line, &attribute) && dwarf_formudata(&attribute, &value) == 0)
        location.line = static_cast<uint32_t>(value);
    return location;
}

} // namespace

FrameDescriber::FrameDescriber(Dwfl* dwfl, bool sourceLines, std::vector<Corpse::RegionDetails> regions,
    const PerfMap& perfMap)
    : m_dwfl(dwfl)
    , m_sourceLines(sourceLines)
    , m_regions(std::move(regions))
    , m_perfMap(perfMap)
{
}

void FrameDescriber::describe(Frame& frame)
{
    // The offset is the pc's own, so the key is the pc with how it is looked up.
    uint64_t key = frame.lookupPc() ^ (frame.exactPc ? 1ull << 63 : 0);
    auto known = m_described.find(key);
    if (known == m_described.end()) {
        Frame fresh;
        fresh.pc = frame.pc;
        fresh.exactPc = frame.exactPc;
        if (Dwfl_Module* module = dwfl_addrmodule(m_dwfl, frame.lookupPc())) {
            describeModule(module, fresh);
            if (m_sourceLines)
                describeSource(module, fresh);
        } else {
            describeOutsideImages(fresh);
        }
        known = m_described
                    .emplace(key,
                        Description { fresh.hasModule, std::move(fresh.module), std::move(fresh.function),
                            fresh.functionOffset, std::move(fresh.inlined), std::move(fresh.location),
                            std::move(fresh.memory), std::move(fresh.perfMap) })
                    .first;
    }
    const Description& description = known->second;
    frame.hasModule = description.hasModule;
    frame.module = description.module;
    frame.function = description.function;
    frame.functionOffset = description.functionOffset;
    frame.inlined = description.inlined;
    frame.location = description.location;
    frame.memory = description.memory;
    frame.perfMap = description.perfMap;
}

void FrameDescriber::describeOutsideImages(Frame& frame) const
{
    uint64_t pc = frame.lookupPc();
    auto after = std::upper_bound(m_regions.begin(), m_regions.end(), pc,
        [](uint64_t address, const Corpse::RegionDetails& region) { return address < region.start; });
    // Memory the process kept out of its children (MADV_DONTFORK, as V8 does for its code) is in no region of the
    // corpse; the thread's pc says it was mapped.
    if (after == m_regions.begin() || !std::prev(after)->contains(pc)) {
        frame.memory = "memory not in the snapshot";
    } else {
        const Corpse::RegionDetails& region = *std::prev(after);
        // A deleted file (a memfd's is one) named as the kernel names it, as for an image.
        frame.memory = region.path.empty() ? "anonymous " + region.protectionText().substr(0, 3) + " memory"
                                           : region.path + (region.fileDeleted ? " (deleted)" : "");
    }
    if (std::optional<PerfMap::Symbol> symbol = m_perfMap.find(pc)) {
        frame.function = std::move(symbol->name);
        frame.functionOffset = frame.pc - symbol->start;
        frame.perfMap = m_perfMap.path();
    }
}

void FrameDescriber::describeModule(Dwfl_Module* module, Frame& frame) const
{
    frame.hasModule = true;
    if (const char* name = dwfl_module_info(module, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
        frame.module.path = name;
    const unsigned char* bits = nullptr;
    GElf_Addr vaddr = 0;
    int length = dwfl_module_build_id(module, &bits, &vaddr);
    if (length > 0)
        frame.module.buildId = hex(bits, length);
    GElf_Addr bias = 0;
    if (dwfl_module_getelf(module, &bias))
        frame.module.loadBias = bias;

    GElf_Off offset = 0;
    GElf_Sym symbol;
    if (const char* name = dwfl_module_addrinfo(module, frame.lookupPc(), &offset, &symbol, nullptr, nullptr, nullptr)) {
        frame.function = demangledName(name);
        frame.functionOffset = offset + (frame.pc - frame.lookupPc());
    }
}

void FrameDescriber::describeSource(Dwfl_Module* module, Frame& frame)
{
    SourceLocation location;
    if (Dwfl_Line* line = dwfl_module_getsrc(module, frame.lookupPc())) {
        int lineNumber = 0;
        if (const char* file = dwfl_lineinfo(line, nullptr, &lineNumber, nullptr, nullptr, nullptr)) {
            location.file = file;
            location.line = lineNumber > 0 ? static_cast<uint32_t>(lineNumber) : 0;
        }
    }

    Dwarf_Addr bias = 0;
    Dwarf_Die* unit = dwfl_module_addrdie(module, frame.lookupPc(), &bias);
    if (!unit) {
        frame.location = std::move(location);
        return;
    }
    std::vector<Dwarf_Die> scopes = m_scopes.at(unit, frame.lookupPc() - bias);
    Dwarf_Files* files = nullptr;
    size_t fileCount = 0;
    if (scopes.size() > 1 && dwarf_getsrcfiles(unit, &files, &fileCount) != 0)
        files = nullptr;
    // Innermost first: each inlined call holds the pc, and the next one out holds its call site; the last is the
    // function that was not inlined, the frame's own.
    for (size_t i = 0; i + 1 < scopes.size(); ++i) {
        frame.inlined.push_back({ functionName(&scopes[i]), location });
        location = callSite(&scopes[i], files, fileCount);
    }
    // The frame keeps the symbol table's name, which it has whichever options are given; the debug information
    // names only what no symbol does.
    if (!scopes.empty() && frame.function.empty()) {
        frame.function = functionName(&scopes.back());
        Dwarf_Addr entry = 0;
        if (!frame.function.empty() && dwarf_entrypc(&scopes.back(), &entry) == 0 && entry + bias <= frame.lookupPc())
            frame.functionOffset = frame.pc - (entry + bias);
    }
    frame.location = std::move(location);
}

} // namespace Zor::Stacks
