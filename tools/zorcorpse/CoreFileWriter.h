// Writes an ELF core file of a snapshot, laid out as the Linux kernel lays out its own core dumps, so that a
// debugger loads it as it loads one the kernel or gcore wrote: one PT_NOTE segment (NT_PRSTATUS, NT_SIGINFO,
// NT_FPREGSET and NT_X86_XSTATE per thread, NT_PRPSINFO, NT_AUXV, NT_FILE), then one PT_LOAD segment per
// region, page-aligned, with the region's bytes when it holds readable memory the target did not exclude from
// dumps, and none otherwise.
#pragma once

#include "CoreContents.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace Zor::Corpse {
class CorpsePageMap;
class Memory;
}

namespace Zor::Inspector {

class OutputFile;
class ProgressBar;

struct CoreFileSummary {
    uint64_t bytes { 0 };
    size_t regionsWithMemory { 0 };
    uint64_t memoryBytes { 0 };
    // Pages of readable regions whose bytes the snapshot would not give; they are zero in the file, as in the
    // kernel's own dumps. (A snapshot that ends midway gives none from then on: that fails the write.)
    uint64_t unreadablePages { 0 };
    uint64_t firstUnreadable { 0 }; // the address of the first of them
};

class CoreFileWriter {
public:
    // All are lent for the writer's lifetime. The page map spares reading what a private anonymous region never
    // held; an invalid one only costs those reads.
    // The write stops, failing, as soon as stopRequested says so.
    CoreFileWriter(const CoreContents&, Corpse::Memory&, const Corpse::CorpsePageMap&,
        std::function<bool()> stopRequested = {});

    // The whole file, written from the file's current offset, which must be 0; pages of zeros are left as holes.
    // False, with the reason in error, when a write fails. The file hears of each piece once it is written.
    bool write(OutputFile&, std::string& error);
    const CoreFileSummary& summary() const { return m_summary; }

private:
    // The notes of the PT_NOTE segment, in the kernel's order.
    std::vector<uint8_t> notes() const;
    bool writeBytes(std::span<const uint8_t>, std::string& error);
    // Whole pages; those that hold only zeros become holes of the file.
    bool writePages(std::span<const uint8_t>, std::string& error);
    bool skip(uint64_t count, std::string& error);
    bool writeRegion(const Corpse::RegionDetails&, std::string& error);
    // Pages that held memory in part of a private anonymous region, the others left as holes.
    bool writeHeldPages(uint64_t start, uint64_t size, std::string& error);
    bool writeRange(uint64_t start, uint64_t size, std::string& error);

    const CoreContents& m_contents;
    Corpse::Memory& m_memory;
    const Corpse::CorpsePageMap& m_pageMap;
    std::vector<bool> m_heldPages;
    ProgressBar* m_progress { nullptr }; // while write() runs
    std::function<bool()> m_stopRequested;
    OutputFile* m_file { nullptr }; // while write() runs
    int m_fd { -1 };
    CoreFileSummary m_summary;
};

} // namespace Zor::Inspector
