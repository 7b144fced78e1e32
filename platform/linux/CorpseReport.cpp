/*
 * Turns a report into one flat run of bytes and back. encode() writes the fields in a fixed order
 * without tags, each list after its count and each string or byte array after its length; decode()
 * reads them in the same order, so a change to one needs the same change in the other. Integers
 * and registers go as they lie in memory, which ties the bytes to the machine's byte order and
 * struct layout. Reader checks each step against the bytes left, and the first refusal makes
 * decode() return nothing, not a partial report.
 */
#include "CorpseReport.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace Zor::Linux {

namespace {

constexpr uint32_t reportMagic = 0x5a4f5243; // "ZORC"
// The limits on counts are applied by decode() alone. Those on strings and extended state also cut
// what Writer puts out, so that Reader accepts it.
constexpr uint32_t maximumThreads = 1u << 22;
constexpr uint32_t maximumVmas = 1u << 24;
constexpr uint32_t maximumAuxvWords = 1u << 12;
constexpr uint32_t maximumStringLength = 1u << 16;
constexpr uint32_t maximumSegments = maximumThreads * Zor::Linux::CaptureBounds::segmentsPerThread + 1;
constexpr uint32_t maximumExtendedStateBytes = 1u << 20; // XSAVE areas are some kilobytes, AMX's tiles included

class Writer {
public:
    void u8(uint8_t value) { m_bytes.push_back(value); }
    void u32(uint32_t value) { raw(&value, sizeof value); }
    void u64(uint64_t value) { raw(&value, sizeof value); }
    void string(const std::string& value)
    {
        // Text that is too long is cut, and the length written is that of the cut text: 70000
        // bytes go out as the length 65536 and the first 65536 bytes. A length that differed from
        // what follows would shift every later field.
        u32(uint32_t(std::min<size_t>(value.size(), maximumStringLength)));
        raw(value.data(), std::min<size_t>(value.size(), maximumStringLength));
    }
    void bytes(const std::vector<uint8_t>& value)
    {
        u32(uint32_t(std::min<size_t>(value.size(), maximumExtendedStateBytes)));
        raw(value.data(), std::min<size_t>(value.size(), maximumExtendedStateBytes));
    }
    void raw(const void* data, size_t size)
    {
        auto bytes = static_cast<const uint8_t*>(data);
        m_bytes.insert(m_bytes.end(), bytes, bytes + size);
    }
    // Empties the writer, so it comes last.
    std::vector<uint8_t> take() { return std::move(m_bytes); }

private:
    std::vector<uint8_t> m_bytes;
};

// Borrows the bytes, which must outlive it. m_offset never passes m_size, so the subtraction that
// gives the bytes left cannot wrap. A refused read may already have consumed its length prefix, so
// the caller has to give up instead of trying again.
class Reader {
public:
    Reader(const uint8_t* data, size_t size)
        : m_data(data)
        , m_size(size)
    {
    }
    bool u8(uint8_t& value) { return raw(&value, sizeof value); }
    bool u32(uint32_t& value) { return raw(&value, sizeof value); }
    bool u64(uint64_t& value) { return raw(&value, sizeof value); }
    bool string(std::string& value)
    {
        uint32_t length = 0;
        // The order matters: u32() moves m_offset past the prefix before the length is compared
        // with what is left.
        if (!u32(length) || length > maximumStringLength || length > m_size - m_offset)
            return false;
        value.assign(reinterpret_cast<const char*>(m_data + m_offset), length);
        m_offset += length;
        return true;
    }
    bool bytes(std::vector<uint8_t>& value)
    {
        uint32_t length = 0;
        if (!u32(length) || length > maximumExtendedStateBytes || length > remaining())
            return false;
        value.assign(m_data + m_offset, m_data + m_offset + length);
        m_offset += length;
        return true;
    }
    bool raw(void* out, size_t size)
    {
        // Compares with the remainder, since m_offset + size could wrap. On refusal out is left
        // untouched.
        if (size > m_size - m_offset)
            return false;
        std::memcpy(out, m_data + m_offset, size);
        m_offset += size;
        return true;
    }
    bool atEnd() const { return m_offset == m_size; }
    size_t remaining() const { return m_size - m_offset; }
    // A count of records read before the records, refused when the bytes left cannot hold that many of the
    // smallest record: nothing is reserved for records the report does not carry.
    bool count(uint32_t& value, uint32_t maximum, size_t smallestRecord)
    {
        // Divides the bytes left, where multiplying the count could overflow. With 100 bytes left
        // and a smallest record of 61, 100 / 61 allows one record and a count of 2 is refused.
        return u32(value) && value <= maximum && value <= remaining() / smallestRecord;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_offset { 0 };
};

// The fewest bytes each record takes: its fixed fields, and the length of each string with no text.
constexpr size_t smallestThread = 4 + 4 + 1 + 8 + 8 + sizeof(CorpseThread::registers) + 4;
// Has to match what encode() writes for a Vma with an empty path: 33 bytes from start to inode, 12
// for the device numbers and the path's length, 16 for the page counts, 61 in all. Too large a
// figure would refuse good reports; too small a one only loosens the check in count().
constexpr size_t smallestVma = 8 + 8 + 1 + 8 + 8 + 4 + 4 + 4 + 8 + 8;
constexpr size_t smallestAuxvWord = 8;
constexpr size_t smallestSegment = 4 + 8 + 8 + 8 + 8 + 1;

// One bit each, so that a VMA's five booleans share a byte. A new flag must also join KnownFlags,
// now 31, or decode() refuses each VMA that carries it.
enum VmaFlag : uint8_t {
    Readable = 1,
    Writable = 2,
    Executable = 4,
    Shared = 8,
    DontDump = 16,
    KnownFlags = Readable | Writable | Executable | Shared | DontDump,
};

} // namespace

std::vector<uint8_t> CorpseReport::encode() const
{
    Writer out;
    out.u32(reportMagic);
    out.u32(uint32_t(error.failure));
    out.u32(uint32_t(error.errnoValue));
    out.string(error.detail);
    out.u64(pauseNanoseconds);
    out.u64(cloneNanoseconds);
    out.u64(freezeNanoseconds);
    out.u64(captureNanoseconds);
    out.u32(uint32_t(corpsePid));

    out.u32(uint32_t(threads.size()));
    for (const CorpseThread& thread : threads) {
        out.u32(uint32_t(thread.tid));
        out.string(thread.name);
        out.u8(uint8_t(thread.state));
        out.u64(thread.userTimeMicroseconds);
        out.u64(thread.systemTimeMicroseconds);
        out.raw(&thread.registers, sizeof thread.registers);
        out.bytes(thread.extendedState);
    }

    out.u32(uint32_t(vmas.size()));
    for (const Vma& vma : vmas) {
        out.u64(vma.start);
        out.u64(vma.end);
        // A readable, executable, private mapping, for instance, becomes 1 | 4 = 5.
        out.u8(uint8_t((vma.readable ? Readable : 0) | (vma.writable ? Writable : 0) | (vma.executable ? Executable : 0)
            | (vma.shared ? Shared : 0) | (vma.dontDump ? DontDump : 0)));
        out.u64(vma.fileOffset);
        out.u64(vma.inode);
        out.u32(vma.deviceMajor);
        out.u32(vma.deviceMinor);
        out.string(vma.path);
        out.u64(vma.residentPages);
        out.u64(vma.dirtyPages);
    }

    out.u32(uint32_t(auxv.size()));
    for (uint64_t word : auxv)
        out.u64(word);

    out.u32(uint32_t(stackSegments.size()));
    for (const StackSegment& segment : stackSegments) {
        out.u32(uint32_t(segment.tid));
        out.u64(segment.address);
        out.u64(segment.length);
        out.u64(segment.wanted);
        out.u64(segment.offset);
        out.u8(uint8_t(segment.cut));
    }
    return out.take();
}

std::optional<CorpseReport> CorpseReport::decode(const uint8_t* data, size_t size)
{
    Reader in(data, size);
    CorpseReport report;
    uint32_t magic = 0, failure = 0, errnoValue = 0, corpsePid = 0;
    // The magic is compared before any other field is read. The failure is checked as a number
    // before it is cast, which relies on Internal staying the last enumerator of CorpseFailure.
    if (!in.u32(magic) || magic != reportMagic || !in.u32(failure) || failure > uint32_t(CorpseFailure::Internal)
        || !in.u32(errnoValue) || !in.string(report.error.detail) || !in.u64(report.pauseNanoseconds)
        || !in.u64(report.cloneNanoseconds) || !in.u64(report.freezeNanoseconds) || !in.u64(report.captureNanoseconds)
        || !in.u32(corpsePid))
        return std::nullopt;
    report.corpsePid = pid_t(corpsePid);
    report.error.failure = CorpseFailure(failure);
    report.error.errnoValue = int(errnoValue);

    uint32_t count = 0;
    // Checked before the resize, so that a damaged count cannot claim memory for millions of
    // threads on the strength of a few bytes.
    if (!in.count(count, maximumThreads, smallestThread))
        return std::nullopt;
    report.threads.resize(count);
    for (CorpseThread& thread : report.threads) {
        uint32_t tid = 0;
        uint8_t state = 0;
        if (!in.u32(tid) || !in.string(thread.name) || !in.u8(state) || !in.u64(thread.userTimeMicroseconds)
            || !in.u64(thread.systemTimeMicroseconds) || !in.raw(&thread.registers, sizeof thread.registers)
            || !in.bytes(thread.extendedState))
            return std::nullopt;
        thread.tid = pid_t(tid);
        thread.state = char(state);
    }

    if (!in.count(count, maximumVmas, smallestVma))
        return std::nullopt;
    report.vmas.resize(count);
    for (Vma& vma : report.vmas) {
        uint8_t flags = 0;
        // An empty VMA passes, one that ends before it starts does not, so end - start cannot wrap
        // later. Unknown flag bits are taken as damage.
        if (!in.u64(vma.start) || !in.u64(vma.end) || vma.end < vma.start || !in.u8(flags) || (flags & ~KnownFlags)
            || !in.u64(vma.fileOffset)
            || !in.u64(vma.inode) || !in.u32(vma.deviceMajor) || !in.u32(vma.deviceMinor) || !in.string(vma.path)
            || !in.u64(vma.residentPages) || !in.u64(vma.dirtyPages))
            return std::nullopt;
        vma.readable = flags & Readable;
        vma.writable = flags & Writable;
        vma.executable = flags & Executable;
        vma.shared = flags & Shared;
        vma.dontDump = flags & DontDump;
    }

    // Counts single words, not pairs: 20 entries are 40 words.
    if (!in.count(count, maximumAuxvWords, smallestAuxvWord))
        return std::nullopt;
    report.auxv.resize(count);
    for (uint64_t& word : report.auxv) {
        if (!in.u64(word))
            return std::nullopt;
    }

    if (!in.count(count, maximumSegments, smallestSegment))
        return std::nullopt;
    report.stackSegments.resize(count);
    for (StackSegment& segment : report.stackSegments) {
        uint32_t tid = 0;
        uint8_t cut = 0;
        // A segment may hold fewer bytes than wanted, never more. The sums catch wrapping: address
        // 0xfffffffffffff000 with length 0x1000 gives 0, below the address, and is refused.
        // Whether the offset lies within the memory file cannot be told here; CapturedThreads
        // checks that once it has the file's size.
        if (!in.u32(tid) || !in.u64(segment.address) || !in.u64(segment.length) || !in.u64(segment.wanted)
            || !in.u64(segment.offset) || !in.u8(cut) || cut > uint8_t(StackSegment::Cut::Unreadable)
            || segment.length > segment.wanted || segment.address + segment.length < segment.address
            || segment.offset + segment.length < segment.offset)
            return std::nullopt;
        segment.tid = pid_t(tid);
        segment.cut = StackSegment::Cut(cut);
    }
    // Bytes left over mean that the two sides disagree on the layout, so even fields that were
    // read without trouble are not to be relied on.
    if (!in.atEnd())
        return std::nullopt;
    return report;
}

} // namespace Zor::Linux
