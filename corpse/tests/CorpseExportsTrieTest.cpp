/*
 * Builds exports tries byte by byte and checks what ExportsTrie::lookUp makes of them: a kind and
 * value for a found name, or a Failure that says why there is none. TrieBytes collects the bytes;
 * on top of it chainedExportTrie writes well-formed tries, while trieOf takes raw bytes and so can
 * write broken ones. testExportsTrie runs the fixed cases. fuzzExportsTrie feeds look ups from a
 * seeded generator while a watchdog thread follows its progress through two shared atomics, which
 * must be reset before that thread starts.
 */
#include "LibZorToolsSuites.h"
#include "LibZorToolsTestUtilities.h"

#include "corpse/ExportsTrie.h"

#include <kiv/Assertions.h>
#include <kiv/Vector.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <pthread.h>
#include <span>
#include <string>
#include <string_view>
#include <unistd.h>

namespace ZorToolsTest {

namespace ExportsTrie = Zor::Corpse::ExportsTrie;

namespace {

using Kind = ExportsTrie::Kind;
using Failure = ExportsTrie::Failure;

// What one terminal holds; the builders write it byte for byte.
struct TerminalContents {
    // Written first in the terminal, and decides how the look up reads what follows.
    uint64_t flags { 0 };
    // Numbers written after the flags in this order, each as a ULEB128. Nothing checks that their
    // count suits the flags, so a test can pair them freely.
    Vector<uint64_t> values;
    // Left unset, nothing is written; an empty name would still write its terminating zero. The
    // view does not own its text, which must outlive the call that builds the trie.
    std::optional<std::string_view> importName;
};

std::span<const uint8_t> bytesOf(std::string_view text)
{
    // The result borrows the text and leaves out any terminator, so callers append the zero byte
    // themselves where the format needs one.
    return { reinterpret_cast<const uint8_t*>(text.data()), text.size() };
}

// An exports trie under construction. Child offsets go into fixed-width slots so that an edge can be written
// before the node it leads to.
class TrieBytes {
public:
    void byte(uint8_t value) { m_bytes.append(value); }

    // Minimal encoding: seven bits a byte, lowest first.
    void uleb(uint64_t value)
    {
        // For example 0x1234 becomes B4 24: the low seven bits 0x34 with the continuation bit,
        // then 0x24. Zero skips the loop and still writes one byte.
        while (value >= 0x80) {
            byte(static_cast<uint8_t>((value & 0x7F) | 0x80));
            value >>= 7;
        }
        byte(static_cast<uint8_t>(value));
    }

    void bytes(std::span<const uint8_t> values) { m_bytes.append(values); }

    size_t childOffsetSlot()
    {
        // Returns an index, not a pointer, because later appends may move the storage. The
        // placeholder 80 80 00 is itself a valid padded zero, so an unpatched slot would point at
        // the root.
        size_t slot = size();
        byte(0x80);
        byte(0x80);
        byte(0x00);
        return slot;
    }

    // The node about to be written begins at the current length; three padded bytes hold any offset below 2^21.
    void patchChildOffset(size_t slot)
    {
        // Call this right before writing the child, since the target is taken from the current
        // size. In a trie with the single edge "_foo" the slot is at 7 and the child at 10, so the
        // slot becomes 8A 80 00. The width stays the same, so offsets already written remain
        // right.
        size_t offset = size();
        m_bytes[slot] = static_cast<uint8_t>((offset & 0x7F) | 0x80);
        m_bytes[slot + 1] = static_cast<uint8_t>(((offset >> 7) & 0x7F) | 0x80);
        m_bytes[slot + 2] = static_cast<uint8_t>((offset >> 14) & 0x7F);
    }

    // The view is valid only until the next append, which may reallocate the bytes.
    std::span<const uint8_t> span() const { return m_bytes.span(); }
    size_t size() const { return m_bytes.size(); }

private:
    Vector<uint8_t> m_bytes;
};

// One childless node carrying the given terminal.
void appendTerminalNode(TrieBytes& trie, const TerminalContents& contents)
{
    // The contents are built apart because their length comes first and is itself of variable
    // width. Flags 0 with the value 0x1234 give 00 B4 24, so the node reads 03 00 B4 24 00.
    TrieBytes terminal;
    terminal.uleb(contents.flags);
    for (uint64_t value : contents.values)
        terminal.uleb(value);
    if (contents.importName) {
        terminal.bytes(bytesOf(*contents.importName));
        terminal.byte(0);
    }
    trie.uleb(terminal.size());
    trie.bytes(terminal.span());
    // This is the child count; it lies outside the terminal and is not part of its size.
    trie.byte(0);
}

// A root that leads through one single-edge node per label to the given terminal.
TrieBytes chainedExportTrie(std::span<const std::string_view> labels, const TerminalContents& contents)
{
    TrieBytes trie;
    // Slot of the edge written last, whose target is the next node to be written. It stays unset
    // for an empty label list, which makes the terminal node the root.
    std::optional<size_t> openSlot;
    for (std::string_view label : labels) {
        if (openSlot)
            trie.patchChildOffset(*openSlot);
        // A terminal size of zero means that no name ends at this node; the one after it is the
        // number of edges.
        trie.byte(0);
        trie.byte(1);
        trie.bytes(bytesOf(label));
        trie.byte(0);
        openSlot = trie.childOffsetSlot();
    }
    if (openSlot)
        trie.patchChildOffset(*openSlot);
    appendTerminalNode(trie, contents);
    return trie;
}

TrieBytes chainedExportTrie(std::initializer_list<std::string_view> labels, const TerminalContents& contents)
{
    return chainedExportTrie(std::span<const std::string_view>(labels.begin(), labels.size()), contents);
}

// Takes the bytes as they are, adding no sizes, counts or terminators, so a test controls every
// byte of a malformed trie.
TrieBytes trieOf(std::initializer_list<uint8_t> bytes)
{
    TrieBytes trie;
    trie.bytes(std::span<const uint8_t>(bytes.begin(), bytes.size()));
    return trie;
}

// The label gets no terminator here; the suffix has to begin with a zero byte if the edge is to be
// well formed.
TrieBytes trieOf(std::initializer_list<uint8_t> prefix, std::string_view label, std::initializer_list<uint8_t> suffix)
{
    TrieBytes trie = trieOf(prefix);
    trie.bytes(bytesOf(label));
    trie.bytes(std::span<const uint8_t>(suffix.begin(), suffix.size()));
    return trie;
}

void checkExportKinds()
{
    {
        TrieBytes trie = chainedExportTrie({ "_foo" }, { 0, { 0x1234 }, { } });
        auto found = ExportsTrie::lookUp(trie.span(), "_foo");
        if (check("an exported name is found", found)) {
            check("an ordinary export is Regular", found->kind == Kind::Regular);
            checkEqualHex("an ordinary export yields its offset", found->value, 0x1234);
        }
    }
    {
        TrieBytes trie = chainedExportTrie({ "_absolute" }, { 0x02, { 0xDEADBEEF }, { } });
        auto found = ExportsTrie::lookUp(trie.span(), "_absolute");
        if (check("an absolute export is found", found)) {
            check("an absolute export is Absolute", found->kind == Kind::Absolute);
            checkEqualHex("an absolute export yields the address itself", found->value, 0xDEADBEEF);
        }
    }
    {
        TrieBytes trie = chainedExportTrie({ "_weak" }, { 0x04, { 0x40 }, { } });
        auto found = ExportsTrie::lookUp(trie.span(), "_weak");
        if (check("a weak definition is found", found)) {
            check("a weak definition is Regular", found->kind == Kind::Regular);
            checkEqualHex("a weak definition yields its offset", found->value, 0x40);
        }
    }
    {
        // This kind carries two numbers, and only the first, 0x1000, may come back as the value.
        TrieBytes trie = chainedExportTrie({ "_resolved" }, { 0x10, { 0x1000, 0x2000 }, { } });
        auto found = ExportsTrie::lookUp(trie.span(), "_resolved");
        if (check("a stub-and-resolver export is found", found)) {
            check("a stub-and-resolver export is Regular", found->kind == Kind::Regular);
            checkEqualHex("a stub-and-resolver export yields the stub offset", found->value, 0x1000);
        }
    }
}

void checkRootTerminals()
{
    {
        // The bytes are 04 00 7F 00 00 00. The size of 4 covers the flags, the offset and two
        // spare zeros, and the last zero is the child count. A reader that took the offset from
        // the end of the terminal would get 0.
        TrieBytes trie;
        trie.uleb(4);
        trie.uleb(0);
        trie.uleb(0x7F);
        trie.byte(0);
        trie.byte(0);
        trie.byte(0);
        auto found = ExportsTrie::lookUp(trie.span(), "");
        if (check("a terminal with room to spare still resolves", found))
            checkEqualHex("spare terminal room is not read as the offset", found->value, 0x7F);
    }
    {
        TrieBytes trie;
        appendTerminalNode(trie, { 0, { 0x99 }, { } });
        auto found = ExportsTrie::lookUp(trie.span(), "");
        if (check("a terminal at the root is found", found))
            checkEqualHex("a terminal at the root yields its offset", found->value, 0x99);
    }
}

void checkNamesOverSeveralEdges()
{
    {
        TrieBytes trie = chainedExportTrie({ "_f", "oo", "bar" }, { 0, { 0x77 }, { } });
        auto found = ExportsTrie::lookUp(trie.span(), "_foobar");
        if (check("a name spread over several edges is found", found))
            checkEqualHex("a multi-edge name yields its offset", found->value, 0x77);
        // The name ends exactly at a node, but one whose terminal size is zero, so reaching a node
        // is not enough to be found.
        auto prefix = ExportsTrie::lookUp(trie.span(), "_foo");
        check("a prefix of a multi-edge name is absent", !prefix && prefix.error() == Failure::Absent);
        // Here the walk reaches the terminal with "baz" left over and no edge to follow; it must
        // not return the export it has passed.
        auto extension = ExportsTrie::lookUp(trie.span(), "_foobarbaz");
        check("an extension of a multi-edge name is absent", !extension && extension.error() == Failure::Absent);
    }
    {
        // Node A ends "_foo" and goes on to "_foobar" at node B.
        TrieBytes trie;
        trie.byte(0);
        trie.byte(1);
        trie.bytes(bytesOf("_foo"));
        trie.byte(0);
        size_t slot = trie.childOffsetSlot();
        // The child comes directly after its slot, so the slot can be patched as soon as it is
        // reserved. Node A starts at 10 and node B at 21.
        trie.patchChildOffset(slot);
        // Node A has both a terminal, of two bytes for flags and offset, and one edge. The reader
        // has to skip the terminal to find the edge count when the name goes on.
        trie.uleb(2);
        trie.uleb(0);
        trie.uleb(0x10);
        trie.byte(1);
        trie.bytes(bytesOf("bar"));
        trie.byte(0);
        slot = trie.childOffsetSlot();
        trie.patchChildOffset(slot);
        appendTerminalNode(trie, { 0, { 0x20 }, { } });

        auto shorter = ExportsTrie::lookUp(trie.span(), "_foo");
        if (check("the shorter of two nested names is found", shorter))
            checkEqualHex("the shorter name yields its own offset", shorter->value, 0x10);
        auto longer = ExportsTrie::lookUp(trie.span(), "_foobar");
        if (check("the longer of two nested names is found", longer))
            checkEqualHex("the longer name yields its own offset", longer->value, 0x20);
        // The name shares "_fooba" with the longer one and differs within the edge "bar", so a
        // partly matching label must not count.
        check("a name that diverges is not found", !ExportsTrie::lookUp(trie.span(), "_foobaz"));
    }
}

void checkWidestNode()
{
    // Labels "aa" to "po", the child count byte at its largest.
    constexpr unsigned edgeCount = 255;
    TrieBytes trie;
    trie.byte(0);
    // The count is one plain byte, 0xFF. Read as a ULEB128 it would look like the start of a
    // longer number.
    trie.byte(edgeCount);
    Vector<size_t> slots;
    for (unsigned i = 0; i < edgeCount; ++i) {
        // The upper four bits of i choose the first letter and the lower four the second: 127 is 7
        // and 15, which gives "hp". All labels are different and equally long, so none is a prefix
        // of another.
        trie.byte(static_cast<uint8_t>('a' + (i >> 4)));
        trie.byte(static_cast<uint8_t>('a' + (i & 15)));
        trie.byte(0);
        slots.append(trie.childOffsetSlot());
    }
    // The children can be written only after the whole root, hence the second pass over the saved
    // slots. Each edge takes 6 bytes, so the first child is at 2 + 255 * 6 = 1532 and its slot
    // becomes FC 8B 00.
    for (unsigned i = 0; i < edgeCount; ++i) {
        trie.patchChildOffset(slots[i]);
        appendTerminalNode(trie, { 0, { 0x1000 + i }, { } });
    }

    struct Row {
        std::string_view name;
        uint64_t value;
    };
    // The first, middle and last edges are looked up; the middle one has index 127 and so the
    // value 0x1000 + 0x7F.
    for (Row row : { Row { "aa", 0x1000 }, Row { "hp", 0x107F }, Row { "po", 0x10FE } }) {
        auto found = ExportsTrie::lookUp(trie.span(), row.name);
        if (check("an export is found among 255 edges", found))
            checkEqualHex("each of 255 edges leads to its own export", found->value, row.value);
    }
    auto absent = ExportsTrie::lookUp(trie.span(), "zz");
    check("a name matching none of 255 edges is Absent", !absent && absent.error() == Failure::Absent);
}

void testFoundExports()
{
    checkExportKinds();
    checkRootTerminals();
    checkNamesOverSeveralEdges();
    checkWidestNode();
}

// These names do exist in their tries, so the look up must name the reason for refusing them and
// not claim that they are absent.
void checkRefusedKinds()
{
    {
        // The terminal holds a number and an import name in place of an offset, so there is no
        // value in this trie to return.
        TrieBytes trie = chainedExportTrie({ "_reexported" }, { 0x08, { 1 }, "_other" });
        auto result = ExportsTrie::lookUp(trie.span(), "_reexported");
        check("a re-exported name reports ReExport rather than being absent", !result && result.error() == Failure::ReExport);
    }
    {
        TrieBytes trie = chainedExportTrie({ "_threadLocal" }, { 0x01, { 0x30 }, { } });
        auto result = ExportsTrie::lookUp(trie.span(), "_threadLocal");
        check("a thread-local reports UnsupportedKind: its address differs per thread", !result && result.error() == Failure::UnsupportedKind);
    }
    {
        // 0x03 sets the bits of both 0x01 and 0x02; a reader that tested only one of them would
        // take this for a thread-local or an absolute export.
        TrieBytes trie = chainedExportTrie({ "_unknownKind" }, { 0x03, { 0x30 }, { } });
        auto result = ExportsTrie::lookUp(trie.span(), "_unknownKind");
        check("an unrecognized kind reports UnsupportedKind", !result && result.error() == Failure::UnsupportedKind);
    }
}

// The tries here are well formed, so a miss must be reported as Absent and kept apart from
// Malformed.
void checkAbsentNames()
{
    {
        TrieBytes trie = chainedExportTrie({ "_foo" }, { 0, { 0x1234 }, { } });
        auto missing = ExportsTrie::lookUp(trie.span(), "_bar");
        check("a name with no matching edge is Absent", !missing && missing.error() == Failure::Absent);
        // The name runs out inside the label "_foo", so comparing only as many characters as the
        // name has would match wrongly.
        auto shortName = ExportsTrie::lookUp(trie.span(), "_fo");
        check("a name shorter than the edge is Absent", !shortName && shortName.error() == Failure::Absent);
        auto emptyName = ExportsTrie::lookUp(trie.span(), "");
        check("the empty name is Absent when the root exports nothing", !emptyName && emptyName.error() == Failure::Absent);
    }
    {
        TrieBytes trie = trieOf({ 0x00, 0x00 });
        auto result = ExportsTrie::lookUp(trie.span(), "_foo");
        check("a childless root is Absent", !result && result.error() == Failure::Absent);
    }
}

// Owns its trie, so the cases can be gathered in a table first. The name is chosen to lead the
// look up to the damaged part; an empty name examines the root terminal.
struct MalformedCase {
    TrieBytes trie;
    std::string_view name;
    const char* message;
};

void checkMalformedTries()
{
    // The bytes are 01 10: a terminal of one byte that holds only the flags, with neither of its
    // two numbers.
    TrieBytes stubWithoutOffsets;
    stubWithoutOffsets.uleb(1);
    stubWithoutOffsets.bytes(trieOf({ 0x10 }).span());

    Vector<MalformedCase> cases;
    cases.append(MalformedCase { TrieBytes(), "_foo", "an empty trie is malformed" });
    cases.append(MalformedCase { trieOf({ 0x80 }), "_foo", "a truncated terminal length is malformed" });
    cases.append(MalformedCase { trieOf({ 0x7F }), "", "a terminal longer than the trie is malformed" });
    // The length decodes to 2^64 - 1. Added to position 10, just after it, this wraps to 9, which
    // lies inside the trie, so a bounds test has to compare with the remaining bytes instead.
    cases.append(MalformedCase { trieOf({ 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00 }), "",
        "a terminal length that would wrap the position is malformed" });
    cases.append(MalformedCase { trieOf({ 0x01, 0x80 }), "", "truncated flags are malformed" });
    cases.append(MalformedCase { trieOf({ 0x01, 0x00 }), "", "an export with no offset is malformed" });
    cases.append(MalformedCase { std::move(stubWithoutOffsets), "", "a stub-and-resolver export with no offsets is malformed" });
    // The structure is sound in this case and only the flag bit 0x40 is at fault, so the look up
    // has to test the flags it does not know.
    cases.append(MalformedCase { chainedExportTrie({ "_unknownFlag" }, { 0x40, { 0x42 }, { } }), "_unknownFlag",
        "a terminal with an unknown flag bit is malformed" });
    // Bytes after these two terminals tempt a reader that does not bound them: 02 would pass for an offset, 01
    // would complete one.
    cases.append(MalformedCase { trieOf({ 0x01, 0x00, 0x02, 0x61, 0x00, 0x00 }), "", "a terminal that ends before its offset is malformed" });
    cases.append(MalformedCase { trieOf({ 0x02, 0x00, 0x80, 0x01, 0x00 }), "", "an offset whose encoding leaves the terminal is malformed" });
    cases.append(MalformedCase { trieOf({ 0x00 }), "_foo", "a missing children count is malformed" });
    cases.append(MalformedCase { trieOf({ 0x00, 0x01 }, "_foo", { }), "_foo", "an unterminated edge is malformed" });
    // An empty label uses up none of the name, and this one leads back to offset 0, so a reader
    // that followed it would circle without progress.
    cases.append(MalformedCase { trieOf({ 0x00, 0x01, 0x00, 0x00 }), "_foo", "an empty edge is malformed" });
    cases.append(MalformedCase { trieOf({ 0x00, 0x01 }, "_foo", { 0x00, 0x80 }), "_foo", "a truncated child offset is malformed" });
    // E8 07 decodes to 0x68 + (7 << 7) = 1000, while the trie is 9 bytes long.
    cases.append(MalformedCase { trieOf({ 0x00, 0x01 }, "_foo", { 0x00, 0xE8, 0x07 }), "_foo",
        "a child offset past the end of the trie is malformed" });

    for (const MalformedCase& testCase : cases) {
        auto result = ExportsTrie::lookUp(testCase.trie.span(), testCase.name);
        // The exact failure is required, since answering Absent would hide that the trie is
        // damaged.
        check(testCase.message, !result && result.error() == Failure::Malformed);
    }
}

void checkWildOffsetsAndTruncation()
{
    {
        // The child offset 2 lands on the label's '_', which then reads as a terminal size of 95.
        TrieBytes trie = trieOf({ 0x00, 0x01 }, "_foo", { 0x00, 0x02 });
        auto result = ExportsTrie::lookUp(trie.span(), "_foo");
        // Only the lack of an export is checked here, not which failure is reported.
        check("a child offset into the middle of a node yields no export", !result);
    }
    {
        // The prefix one byte short of the whole lacks only the child count, which a found terminal never needs.
        TrieBytes whole = chainedExportTrie({ "_foo" }, { 0, { 0x1234 }, { } });
        // The whole trie has 15 bytes, so the lengths run from 1 to 13. At 14 the terminal is
        // complete and the name could rightly be found.
        for (size_t length = 1; length <= whole.size() - 2; ++length) {
            auto result = ExportsTrie::lookUp(whole.span().first(length), "_foo");
            check("a truncated trie yields no export", !result);
        }
    }
    {
        // One edge "a" that leads back to the root.
        TrieBytes cycle = trieOf({ 0x00, 0x01, 0x61, 0x00, 0x00 });
        // Each lap uses up one letter, so the long name sends a reader round many times before it
        // can run out. The root has no terminal, so no export may come of it.
        std::string longName(20000, 'a');
        auto result = ExportsTrie::lookUp(cycle.span(), longName);
        check("a cyclic trie yields no export", !result);
        auto other = ExportsTrie::lookUp(cycle.span(), "b");
        check("a cycle whose edge does not match is Absent", !other && other.error() == Failure::Absent);
    }
}

// Shared with the watchdog, which ends the process when the iteration number stops moving.
std::atomic<uint64_t> fuzzIteration { 0 };
// Set by the fuzzing thread before it joins the watchdog, which reads it after each poll and then
// returns.
std::atomic<bool> fuzzFinished { false };

constexpr useconds_t watchdogPollMicroseconds = 250000;
// Forty polls of a quarter second each allow a single iteration about 10 seconds.
constexpr unsigned watchdogStallPolls = 40;

void* fuzzWatchdog(void*)
{
    // Iterations are numbered from 1, so the first one already counts as movement against this 0.
    uint64_t last = 0;
    unsigned stalls = 0;
    // Asking before the first sleep saves a poll when the run is already over.
    if (fuzzFinished)
        return nullptr;
    while (true) {
        usleep(watchdogPollMicroseconds);
        // One read serves both the comparison and the update; reading the atomic twice could miss
        // a step in between.
        uint64_t iteration = fuzzIteration;
        if (iteration != last) {
            last = iteration;
            // Only polls without movement in a row count. The counter starts at 0, so the break
            // comes on the 40th of them.
            stalls = 0;
        } else if (stalls == watchdogStallPolls - 1)
            break;
        else
            ++stalls;
        if (fuzzFinished)
            return nullptr;
    }
    // The iteration number together with the seed printed at the start is enough to replay the
    // stuck look up. The process is ended because the thread inside the look up cannot report the
    // failure itself.
    dataLogLn("FAIL: exports trie look up did not finish on fuzz iteration ", last);
    CRASH();
}

// xorshift64*: a seed replays every draw of a run.
class FuzzRandom {
public:
    // A zero state would stay zero under shifts and exclusive ors, and every draw would be 0. Seed
    // 0 therefore gives the same run as the constant.
    explicit FuzzRandom(uint64_t seed)
        : m_state(seed ? seed : 0x9e3779b97f4a7c15)
    {
    }

    uint64_t draw()
    {
        m_state ^= m_state >> 12;
        m_state ^= m_state << 25;
        m_state ^= m_state >> 27;
        // Only the returned number is multiplied; the stored state keeps the value from before.
        return m_state * 0x2545F4914F6CDD1D;
    }

    uint8_t drawByte() { return static_cast<uint8_t>(draw()); }

private:
    uint64_t m_state;
};

// Three times in four the base trie with a few bytes replaced, otherwise up to 63 random bytes.
Vector<uint8_t> fuzzTrie(FuzzRandom& random, const TrieBytes& base)
{
    // The base must not be empty, as the position is taken modulo its size. One to six bytes are
    // replaced, and the same position may be hit twice.
    if (random.draw() & 3) {
        Vector<uint8_t> trie(base.span());
        uint64_t count = random.draw() % 6 + 1;
        for (uint64_t i = 0; i < count; ++i) {
            // The value is drawn before the position. Changing the order of the draws would change
            // what every existing seed replays.
            uint8_t value = random.drawByte();
            trie[random.draw() % trie.size()] = value;
        }
        return trie;
    }
    Vector<uint8_t> trie;
    // The length may be 0, so the empty trie is among the inputs.
    uint64_t length = random.draw() & 63;
    for (uint64_t i = 0; i < length; ++i)
        trie.append(random.drawByte());
    return trie;
}

// Three times in four a name that the base trie knows or nearly knows, otherwise up to 11 bytes from '_' upwards.
std::string fuzzName(FuzzRandom& random)
{
    // The base trie exports only "_foo"; the others are prefixes, extensions or near misses of it,
    // the empty name, and one that leaves after the underscore.
    static constexpr std::string_view fixedNames[] = { "_foo", "_foobar", "_f", "", "_bar", "_fop" };
    uint64_t choice = random.draw();
    uint64_t x = random.draw();
    if (choice & 3)
        return std::string(fixedNames[x % std::size(fixedNames)]);
    std::string name;
    uint64_t length = x % 12;
    for (uint64_t i = 0; i < length; ++i)
        name.push_back(static_cast<char>(0x5F + random.draw() % 48));
    return name;
}

} // namespace

void testExportsTrie()
{
    SuiteTracer tracer("ExportsTrie");
    if (!tracer.shouldRun())
        return;

    testFoundExports();
    checkRefusedKinds();
    checkAbsentNames();
    checkMalformedTries();
    checkWildOffsetsAndTruncation();
}

void fuzzExportsTrie(uint64_t seed, uint32_t iterations)
{
    SuiteTracer tracer("ExportsTrie fuzz");
    if (!tracer.shouldRun())
        return;

    dataLogLn("    seed ", RawHex(seed), ", ", iterations, " iterations");
    FuzzRandom random(seed);
    // Both atomics are reset before the thread starts. A flag left true by an earlier run in this
    // process would make the new watchdog return at once.
    fuzzIteration = 0;
    fuzzFinished = false;

    pthread_t watchdog;
    // pthread_create returns 0 on success. If it fails, the check records that and the fuzzing
    // still goes on, only unwatched.
    bool watching = !pthread_create(&watchdog, nullptr, fuzzWatchdog, nullptr);
    check("the fuzz watchdog started", watching);

    TrieBytes base = chainedExportTrie({ "_foo" }, { 0, { 0x1234 }, { } });
    // The counter is wider than the limit, so the loop also ends for the largest uint32_t, where a
    // 32-bit counter would wrap round under this condition.
    for (uint64_t iteration = 1; iteration <= iterations; ++iteration) {
        // Published before the look up, so a hang is reported under the number of the iteration
        // that caused it.
        fuzzIteration = iteration;
        Vector<uint8_t> trie = fuzzTrie(random, base);
        std::string name = fuzzName(random);
        auto result = ExportsTrie::lookUp(trie.span(), name);
        // A failure of any kind is acceptable for such input; what is tested is that the look up
        // returns, and that a success carries one of the two known kinds.
        if (result)
            check("a decoded export has a kind the caller understands", result->kind == Kind::Regular || result->kind == Kind::Absolute);
    }

    // This must come before the join: without it the watchdog would see no movement and end the
    // process.
    fuzzFinished = true;
    // The thread handle is set only if the creation succeeded, so it must not be joined otherwise.
    if (watching)
        pthread_join(watchdog, nullptr);
}

} // namespace ZorToolsTest
