#include "CoreFileWriter.h"

#include "DebuggerXsaveArea.h"
#include "OutputFile.h"
#include "ProgressBar.h"

#include "corpse/CorpseMemory.h"

#include <details/CorpsePageMap.h>

#include <kiv/SafeStrerror.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <elf.h>
#include <string_view>
#include <sys/procfs.h>
#include <unistd.h>

namespace Zor::Inspector {

namespace {

// Mapped a piece at a time, so that a large region holds little of the target at once. A piece small enough to stay
// in the processor's own cache (L2) between the read that fills it and the write() that copies it out copies
// faster than a larger one, as dd's blocks of 1 MiB do.
constexpr uint64_t chunkBytes = 1 << 20;
// Once written, the pieces of a region go back to the snapshot in batches of this size, and what is left of a
// region at its end when it is at least the smaller size: the corpse tears its copy down while the rest is
// written, on the other processor, rather than all of it at the end. Smaller regions cost little to tear down.
constexpr uint64_t giveBackBytes = 32 << 20;
constexpr uint64_t smallestGivenBack = 1 << 20;
// The kernel's names for the owner of the notes it writes: its own for those of the ELF core format, another for
// the extensions of Linux (a debugger reads NT_X86_XSTATE only under the latter).
constexpr std::string_view coreOwner { "CORE", 5 };
constexpr std::string_view linuxOwner { "LINUX", 6 };
constexpr std::string_view deletedMark = " (deleted)";

// Every byte equals its neighbour and the first is zero; memcmp does the walk at the C library's speed.
bool isZeroPage(std::span<const uint8_t> page)
{
    return !page[0] && !std::memcmp(page.data(), page.data() + 1, page.size() - 1);
}

uint64_t roundUp(uint64_t value, uint64_t alignment)
{
    return (value + alignment - 1) / alignment * alignment;
}

template<typename T> void append(std::vector<uint8_t>& out, const T& value)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof value);
}

// One note: its header, the owner's name and the description, each padded to four bytes as Linux pads them.
void appendNote(std::vector<uint8_t>& out, uint32_t type, std::span<const uint8_t> description,
    std::string_view owner = coreOwner)
{
    Elf64_Nhdr header {};
    header.n_namesz = static_cast<Elf64_Word>(owner.size());
    header.n_descsz = static_cast<Elf64_Word>(description.size());
    header.n_type = type;
    append(out, header);
    out.insert(out.end(), owner.begin(), owner.end());
    out.resize(roundUp(out.size(), 4));
    out.insert(out.end(), description.begin(), description.end());
    out.resize(roundUp(out.size(), 4));
}

template<typename T> void appendNote(std::vector<uint8_t>& out, uint32_t type, const T& description)
{
    appendNote(out, type, std::span(reinterpret_cast<const uint8_t*>(&description), sizeof description));
}

timeval timeOf(int64_t microseconds)
{
    return { static_cast<time_t>(microseconds / 1000000), static_cast<suseconds_t>(microseconds % 1000000) };
}

elf_prstatus statusOf(const CoreThread& thread, const Corpse::ProcessIdentity& process)
{
    static_assert(sizeof(elf_gregset_t) == sizeof(user_regs_struct), "NT_PRSTATUS holds user_regs_struct");
    elf_prstatus status {};
    status.pr_pid = static_cast<pid_t>(thread.id);
    status.pr_ppid = process.parentPid;
    status.pr_pgrp = process.processGroup;
    status.pr_sid = process.session;
    status.pr_utime = timeOf(thread.userTimeMicroseconds);
    status.pr_stime = timeOf(thread.systemTimeMicroseconds);
    std::memcpy(&status.pr_reg, &thread.registers, sizeof status.pr_reg);
    return status;
}

// A text cut to a fixed field of the note, which keeps a terminating NUL.
template<size_t capacity> void copyText(char (&field)[capacity], const std::string& text)
{
    std::memcpy(field, text.data(), std::min(text.size(), capacity - 1));
}

elf_prpsinfo processInfoOf(const Corpse::ProcessIdentity& process)
{
    // The kernel numbers the states in this order and names any later one '.'.
    static constexpr char states[] = "RSDTZW";
    elf_prpsinfo info {};
    const char* found = process.state ? std::strchr(states, process.state) : nullptr;
    info.pr_state = found ? static_cast<char>(found - states) : 0;
    info.pr_sname = process.state ? process.state : '.';
    info.pr_zomb = process.state == 'Z';
    info.pr_nice = static_cast<char>(process.nice);
    info.pr_flag = process.kernelFlags;
    info.pr_uid = process.uid;
    info.pr_gid = process.gid;
    info.pr_pid = process.pid;
    info.pr_ppid = process.parentPid;
    info.pr_pgrp = process.processGroup;
    info.pr_sid = process.session;
    copyText(info.pr_fname, process.command);
    copyText(info.pr_psargs, process.arguments);
    return info;
}

// NT_FILE: the count, the page size, one (start, end, offset in pages) triple per file-backed region, then the
// files' names one after another.
std::vector<uint8_t> fileNote(const CoreContents& contents)
{
    std::vector<uint64_t> header { 0, contents.pageSize };
    std::vector<uint8_t> names;
    for (const Corpse::RegionDetails& region : contents.regions) {
        if (!region.fileBacked)
            continue;
        ++header[0];
        header.insert(header.end(), { region.start, region.end, region.fileOffset / contents.pageSize });
        names.insert(names.end(), region.path.begin(), region.path.end());
        // As the kernel names a deleted file in its own dumps.
        if (region.fileDeleted)
            names.insert(names.end(), deletedMark.begin(), deletedMark.end());
        names.push_back(0);
    }
    std::vector<uint8_t> note(header.size() * sizeof(uint64_t));
    std::memcpy(note.data(), header.data(), note.size());
    note.insert(note.end(), names.begin(), names.end());
    return note;
}

// NT_FPREGSET is the FXSAVE area that begins the XSAVE area of NT_X86_XSTATE; a thread without one has neither.
// Kernels write the whole XSAVE area in the processor's layout; ours is laid out and ends where debuggers expect.
void appendVectorNotes(std::vector<uint8_t>& out, const CoreThread& thread)
{
    static_assert(sizeof(elf_fpregset_t) == 512, "NT_FPREGSET holds the FXSAVE area");
    const std::vector<uint8_t>& state = thread.extendedState;
    if (state.size() < sizeof(elf_fpregset_t))
        return;
    appendNote(out, NT_FPREGSET, std::span(state.data(), sizeof(elf_fpregset_t)));
    std::vector<uint8_t> xstate = DebuggerXsaveArea::of(state, X86::XsaveLayout::processor());
    appendNote(out, NT_X86_XSTATE, std::span<const uint8_t>(xstate), linuxOwner);
}

// A snapshot whose copy of the process was killed midway (or whose tracer was, which takes the copy with it) gives
// no page from then on: that is no page to leave zero, and no file to write.
bool snapshotEnded(const Corpse::Memory::Mapping& mapping, std::string& error)
{
    if (mapping.kernelResult != KERN_TERMINATED)
        return false;
    error = "the snapshot ended before all its memory was read (its copy of the process, or the tracer holding it, "
            "was killed)";
    return true;
}

Elf64_Word segmentFlagsOf(const Corpse::RegionDetails& region)
{
    return (region.readable ? PF_R : 0) | (region.writable ? PF_W : 0) | (region.executable ? PF_X : 0);
}

} // namespace

CoreFileWriter::CoreFileWriter(const CoreContents& contents, Corpse::Memory& memory, const Corpse::CorpsePageMap& pageMap,
    std::function<bool()> stopRequested)
    : m_contents(contents)
    , m_memory(memory)
    , m_pageMap(pageMap)
    , m_stopRequested(std::move(stopRequested))
{
}

std::vector<uint8_t> CoreFileWriter::notes() const
{
    std::vector<uint8_t> out;
    const auto& threads = m_contents.threads;
    // A debugger files each NT_SIGINFO under the thread of the NT_PRSTATUS before it. A snapshot stops no thread
    // with a signal: each one's is empty, which gdb shows as $_siginfo with si_signo 0.
    const siginfo_t noSignal {};
    appendNote(out, NT_PRSTATUS, statusOf(threads.front(), m_contents.process));
    appendNote(out, NT_PRPSINFO, processInfoOf(m_contents.process));
    appendNote(out, NT_SIGINFO, noSignal);
    appendNote(out, NT_AUXV,
        std::span(reinterpret_cast<const uint8_t*>(m_contents.auxv.data()), m_contents.auxv.size() * sizeof(uint64_t)));
    appendNote(out, NT_FILE, std::span<const uint8_t>(fileNote(m_contents)));
    appendVectorNotes(out, threads.front());
    for (size_t index = 1; index < threads.size(); ++index) {
        appendNote(out, NT_PRSTATUS, statusOf(threads[index], m_contents.process));
        appendNote(out, NT_SIGINFO, noSignal);
        appendVectorNotes(out, threads[index]);
    }
    return out;
}

bool CoreFileWriter::write(OutputFile& file, std::string& error)
{
    m_file = &file;
    m_fd = file.fd();
    m_summary = {};
    const auto& regions = m_contents.regions;
    const uint64_t segmentCount = 1 + regions.size();
    // More segments than e_phnum can count move the count to the first section header, as the kernel does.
    const bool extendedNumbering = segmentCount >= PN_XNUM;
    const uint64_t headersSize = sizeof(Elf64_Ehdr) + segmentCount * sizeof(Elf64_Phdr)
        + (extendedNumbering ? sizeof(Elf64_Shdr) : 0);
    std::vector<uint8_t> noteBytes = notes();

    Elf64_Ehdr header {};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_ident[EI_OSABI] = ELFOSABI_NONE;
    header.e_type = ET_CORE;
    header.e_machine = EM_X86_64;
    header.e_version = EV_CURRENT;
    header.e_phoff = sizeof(Elf64_Ehdr);
    header.e_ehsize = sizeof(Elf64_Ehdr);
    header.e_phentsize = sizeof(Elf64_Phdr);
    header.e_phnum = extendedNumbering ? PN_XNUM : static_cast<Elf64_Half>(segmentCount);
    if (extendedNumbering) {
        header.e_shoff = sizeof(Elf64_Ehdr) + segmentCount * sizeof(Elf64_Phdr);
        header.e_shentsize = sizeof(Elf64_Shdr);
        header.e_shnum = 1;
    }

    std::vector<uint8_t> head;
    append(head, header);
    Elf64_Phdr note {};
    note.p_type = PT_NOTE;
    note.p_offset = headersSize;
    note.p_filesz = noteBytes.size();
    append(head, note);
    uint64_t offset = roundUp(headersSize + noteBytes.size(), m_contents.pageSize);
    for (const Corpse::RegionDetails& region : regions) {
        Elf64_Phdr load {};
        load.p_type = PT_LOAD;
        load.p_offset = offset;
        load.p_vaddr = region.start;
        load.p_memsz = region.size();
        load.p_filesz = CoreContents::holdsMemoryOf(region) ? region.size() : 0;
        load.p_flags = segmentFlagsOf(region);
        load.p_align = m_contents.pageSize;
        append(head, load);
        offset += load.p_filesz;
    }
    if (extendedNumbering) {
        Elf64_Shdr section {};
        section.sh_info = static_cast<Elf64_Word>(segmentCount);
        append(head, section);
    }
    head.insert(head.end(), noteBytes.begin(), noteBytes.end());
    if (!writeBytes(head, error) || !skip(roundUp(head.size(), m_contents.pageSize) - head.size(), error))
        return false;

    uint64_t memoryTotal = 0;
    for (const Corpse::RegionDetails& region : regions)
        memoryTotal += CoreContents::holdsMemoryOf(region) ? region.size() : 0;
    ProgressBar progress("core", memoryTotal);
    m_progress = &progress;
    for (const Corpse::RegionDetails& region : regions) {
        if (!CoreContents::holdsMemoryOf(region))
            continue;
        if (!writeRegion(region, error))
            return false;
        ++m_summary.regionsWithMemory;
        m_summary.memoryBytes += region.size();
    }
    // Skipped pages at the end leave no bytes behind them: the file gets its length here.
    if (::ftruncate(m_fd, static_cast<off_t>(m_summary.bytes)) != 0) {
        error = std::string(safeStrerror(errno).view());
        return false;
    }
    return true;
}

bool CoreFileWriter::writeRegion(const Corpse::RegionDetails& region, std::string& error)
{
    // Only a private anonymous page that never held memory is sure to read as zeros: a file's page reads from the
    // file, a shared page may be held by another process without being mapped in this one, and the kernel's own
    // mappings ([vdso]) are never in the frozen copy's page tables.
    const bool anonymous = region.path.empty() || region.path == "[heap]" || region.path == "[stack]"
        || region.path.starts_with("[anon:");
    const bool holesKnown = m_pageMap.isValid() && anonymous && !region.fileBacked && !region.shared;
    uint64_t givenBack = 0;
    for (uint64_t done = 0; done < region.size();) {
        if (m_stopRequested && m_stopRequested()) {
            error = "stopped by a signal";
            return false;
        }
        const uint64_t piece = std::min(chunkBytes, region.size() - done);
        if (!(holesKnown ? writeHeldPages(region.start + done, piece, error) : writeRange(region.start + done, piece, error)))
            return false;
        done += piece;
        m_progress->advance(piece);
        m_file->written(m_summary.bytes);
        const uint64_t pending = done - givenBack;
        if (pending >= giveBackBytes || (done == region.size() && pending >= smallestGivenBack)) {
            m_memory.giveBack(Corpse::Address(region.start + givenBack), pending);
            givenBack = done;
        }
    }
    return true;
}

bool CoreFileWriter::writeHeldPages(uint64_t start, uint64_t size, std::string& error)
{
    const uint64_t pageSize = m_contents.pageSize;
    const size_t pageCount = size / pageSize;
    if (!m_pageMap.pagesHoldingMemory(start, pageCount, m_heldPages))
        return writeRange(start, size, error);
    for (size_t page = 0; page < pageCount;) {
        const bool held = m_heldPages[page];
        size_t end = page + 1;
        while (end < pageCount && m_heldPages[end] == held)
            ++end;
        const uint64_t runStart = start + page * pageSize;
        const uint64_t runSize = (end - page) * pageSize;
        if (!(held ? writeRange(runStart, runSize, error) : skip(runSize, error)))
            return false;
        page = end;
    }
    return true;
}

bool CoreFileWriter::writeRange(uint64_t start, uint64_t size, std::string& error)
{
    const uint64_t pageSize = m_contents.pageSize;
    Corpse::Memory::Mapping mapping = m_memory.map(Corpse::Address(start), size);
    if (mapping.data)
        return writePages(std::span(mapping.data, size), error);
    if (snapshotEnded(mapping, error))
        return false;
    // Some page of the range would not come: take it a page at a time and leave the bad ones zero.
    for (uint64_t page = 0; page < size; page += pageSize) {
        Corpse::Memory::Mapping one = m_memory.map(Corpse::Address(start + page), pageSize);
        if (snapshotEnded(one, error))
            return false;
        bool written = one.data ? writePages(std::span(one.data, pageSize), error) : skip(pageSize, error);
        if (!written)
            return false;
        if (!one.data && !m_summary.unreadablePages++)
            m_summary.firstUnreadable = start + page;
    }
    return true;
}

bool CoreFileWriter::writePages(std::span<const uint8_t> bytes, std::string& error)
{
    const uint64_t pageSize = m_contents.pageSize;
    while (!bytes.empty()) {
        // A run of pages that hold something is written; a page of zeros is skipped, as the kernel skips the
        // pages a process never touched, so that untouched stacks and heaps cost no room on disk.
        size_t run = 0;
        while (run < bytes.size() && !isZeroPage(bytes.subspan(run, pageSize)))
            run += pageSize;
        if (run) {
            if (!writeBytes(bytes.first(run), error))
                return false;
            bytes = bytes.subspan(run);
            continue;
        }
        if (!skip(pageSize, error))
            return false;
        bytes = bytes.subspan(pageSize);
    }
    return true;
}

bool CoreFileWriter::writeBytes(std::span<const uint8_t> bytes, std::string& error)
{
    while (!bytes.empty()) {
        ssize_t written = ::write(m_fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            error = std::string(safeStrerror(written < 0 ? errno : EIO).view());
            return false;
        }
        bytes = bytes.subspan(static_cast<size_t>(written));
        m_summary.bytes += static_cast<uint64_t>(written);
    }
    return true;
}

bool CoreFileWriter::skip(uint64_t count, std::string& error)
{
    if (::lseek(m_fd, static_cast<off_t>(count), SEEK_CUR) < 0) {
        error = std::string(safeStrerror(errno).view());
        return false;
    }
    m_summary.bytes += count;
    return true;
}

} // namespace Zor::Inspector
