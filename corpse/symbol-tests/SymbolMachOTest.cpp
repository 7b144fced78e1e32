// The Mach-O walk of Symbol, over images and all-image-infos records laid out in this process's own pages and
// read back through a snapshot of it.

#include "OwnSnapshot.h"
#include "ScratchPages.h"

#include "corpse/Symbol.h"
#include "corpse/SymbolLimits.h"

#include <mach-o/dyld_images.h>
#include <mach-o/loader.h>

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Zor::Corpse::Address;
using Zor::Corpse::Symbol;
using Zor::Corpse::SymbolLimits::maximumImageCount;
using Zor::Corpse::SymbolLimits::readBudgetPages;

constexpr std::string_view exportName = "_zorTarget";

// Writes seven bits per byte, lowest first, with the top bit set on every byte but the last:
// 0x1234 becomes b4 24. The loop runs at least once, so zero still takes one byte.
void appendULEB128(std::vector<uint8_t>& bytes, uint64_t value)
{
    do {
        uint8_t byte = value & 0x7f;
        value >>= 7;
        bytes.push_back(value ? byte | 0x80 : byte);
    } while (value);
}

// A trie of one level: a root whose edges each carry a whole name to a terminal node.
class TrieBuilder {
public:
    TrieBuilder& add(std::string_view name, uint64_t flags, uint64_t value)
    {
        m_exports.push_back({ std::string(name), flags, value });
        return *this;
    }

    std::vector<uint8_t> bytes() const
    {
        // Child offsets take fixed five-byte padded encodings, so that the root's size is known before them.
        std::vector<uint8_t> root { 0, static_cast<uint8_t>(m_exports.size()) };
        size_t rootSize = root.size();
        for (const auto& entry : m_exports)
            rootSize += entry.name.size() + 1 + 5;
        std::vector<uint8_t> children;
        for (const auto& entry : m_exports) {
            root.insert(root.end(), entry.name.begin(), entry.name.end());
            root.push_back(0);
            // Counted from the start of the trie. With "_zorTarget" alone the root takes 2 + 10 +
            // 1 + 5 = 18 bytes, so its child is at 18, written as 92 80 80 80 00.
            uint64_t offset = rootSize + children.size();
            for (int i = 0; i < 4; ++i, offset >>= 7)
                root.push_back(static_cast<uint8_t>((offset & 0x7f) | 0x80));
            root.push_back(static_cast<uint8_t>(offset));
            std::vector<uint8_t> terminal;
            appendULEB128(terminal, entry.flags);
            appendULEB128(terminal, entry.value);
            // The size covers flags and value but not itself or the child count after them. Flags
            // 0 and value 0x1234 give 03 00 b4 24 00, where the last byte says the node has no
            // children.
            appendULEB128(children, terminal.size());
            children.insert(children.end(), terminal.begin(), terminal.end());
            children.push_back(0);
        }
        root.insert(root.end(), children.begin(), children.end());
        return root;
    }

private:
    struct Entry {
        std::string name;
        uint64_t flags;
        uint64_t value;
    };
    std::vector<Entry> m_exports;
};

// What one laid-out image says about itself; a test changes a field to damage it.
struct ImageShape {
    uint32_t magic = MH_MAGIC_64;
    // Has to match the number of commands the constructor writes: text segment, link-edit segment,
    // trie and UUID.
    uint32_t commandCount = 4;
    uint32_t commandsSize = 0; // 0: the size the commands take
    uint32_t linkEditCommandSize = sizeof(segment_command_64);
    const char* textName = SEG_TEXT;
    bool exportsTrieCommand = false; // LC_DYLD_EXPORTS_TRIE in place of LC_DYLD_INFO_ONLY
    uint64_t linkEditFileSize = 0x2000;
    uint64_t trieOffsetInLinkEdit = 0x10;
    uint64_t trieSize = 0; // 0: the size of the trie laid out
    bool trieUnmapped = false;
    std::vector<uint8_t> trie = TrieBuilder().add(exportName, 0, 0x1234).bytes();
};

constexpr uint64_t textAddress = 0x100000000;
constexpr uint64_t linkEditFileOffset = 0x8000;
constexpr size_t imagePages = 4;
// The link-edit segment is loaded two pages after the header.
constexpr size_t linkEditPageOffset = 2;

// A Mach-O image in its own pages: header and load commands in the first, the trie two pages on.
class LaidOutImage {
public:
    explicit LaidOutImage(const ImageShape& shape)
        : m_pages(imagePages)
    {
        size_t linkEdit = linkEditPageOffset * ScratchPages::pageSize();
        // Since 0 means the real size, a test that wants a claimed size of zero must empty the
        // trie as well.
        uint64_t trieSize = shape.trieSize ? shape.trieSize : shape.trie.size();

        size_t offset = sizeof(mach_header_64);
        segment_command_64 text {};
        text.cmd = LC_SEGMENT_64;
        text.cmdsize = sizeof(text);
        setName(text.segname, shape.textName);
        text.vmaddr = textAddress;
        m_pages.put(offset, text);
        offset += sizeof(text);

        segment_command_64 linkEditSegment {};
        linkEditSegment.cmd = LC_SEGMENT_64;
        // Only the claimed size changes. The next command still goes right after the full
        // structure, so a damaged size misleads the walk and not the layout.
        linkEditSegment.cmdsize = shape.linkEditCommandSize;
        setName(linkEditSegment.segname, SEG_LINKEDIT);
        // The trie is found from two differences: this address less the text segment's gives two
        // pages, and the trie's file offset less the segment's gives 0x10 by default. The trie
        // thus lies two pages and 0x10 bytes after the header.
        linkEditSegment.vmaddr = textAddress + linkEdit;
        linkEditSegment.fileoff = linkEditFileOffset;
        linkEditSegment.filesize = shape.linkEditFileSize;
        m_pages.put(offset, linkEditSegment);
        offset += sizeof(linkEditSegment);

        uint64_t trieOffset = linkEditFileOffset + shape.trieOffsetInLinkEdit;
        if (shape.exportsTrieCommand) {
            linkedit_data_command command { LC_DYLD_EXPORTS_TRIE, sizeof(linkedit_data_command), static_cast<uint32_t>(trieOffset), static_cast<uint32_t>(trieSize) };
            m_pages.put(offset, command);
            offset += sizeof(command);
        } else {
            dyld_info_command command {};
            command.cmd = LC_DYLD_INFO_ONLY;
            command.cmdsize = sizeof(command);
            command.export_off = static_cast<uint32_t>(trieOffset);
            command.export_size = static_cast<uint32_t>(trieSize);
            m_pages.put(offset, command);
            offset += sizeof(command);
        }
        // A command the walk passes over.
        load_command uuid { LC_UUID, 24 };
        // Only the 8-byte start of the command is written; the other 16 bytes stay zero, and the
        // offset moves by the full 24.
        m_pages.put(offset, uuid);
        offset += uuid.cmdsize;

        // Written last because the commands' size is known only now: 72 + 72 + 48 + 24 = 216
        // bytes, or 184 with the shorter exports-trie command.
        mach_header_64 header {};
        header.magic = shape.magic;
        header.ncmds = shape.commandCount;
        header.sizeofcmds = shape.commandsSize ? shape.commandsSize : static_cast<uint32_t>(offset - sizeof(mach_header_64));
        header.filetype = MH_DYLIB;
        m_pages.put(0, header);

        size_t room = ScratchPages::pageSize() * (imagePages - linkEditPageOffset);
        // An offset outside the mapped pages is a claim made only in the load command, and no trie
        // is copied for it. Comparing with the room left, instead of adding offset and size, keeps
        // a huge offset from wrapping past the test.
        if (shape.trieOffsetInLinkEdit <= room && shape.trie.size() <= room - shape.trieOffsetInLinkEdit)
            std::memcpy(m_pages.at(linkEdit + shape.trieOffsetInLinkEdit), shape.trie.data(), shape.trie.size());
        // Has to come after the copy, which writes to this page.
        if (shape.trieUnmapped)
            m_pages.unmapPage(linkEditPageOffset);
    }

    Address header() const { return m_pages.address(0); }
    uint32_t commandsSize() const
    {
        mach_header_64 header;
        std::memcpy(&header, m_pages.at(0), sizeof(header));
        return header.sizeofcmds;
    }

private:
    // NUL-padded, and without a terminator when the name fills all 16 bytes.
    static void setName(char (&segname)[16], const char* name)
    {
        // The padding comes from the caller's zeroed structure, as only the name's own bytes are
        // copied.
        std::memcpy(segname, name, strnlen(name, sizeof(segname)));
    }

    ScratchPages m_pages;
};

// An all-image-infos record and its image array, in pages of their own, with a hole after the array's page.
class LaidOutImageList {
public:
    // The count can be set apart from the images given, so that a record claims more or fewer than
    // its array holds; without one, the record tells the truth.
    explicit LaidOutImageList(std::vector<Address> images, std::optional<uint32_t> count = std::nullopt, bool nullArray = false)
        : m_pages(3)
    {
        // An array read that runs past its own page meets this hole and fails, instead of reading
        // whatever is mapped next.
        m_pages.unmapPage(2);
        size_t arrayOffset = ScratchPages::pageSize();
        for (size_t i = 0; i < images.size(); ++i) {
            dyld_image_info info {};
            info.imageLoadAddress = reinterpret_cast<const mach_header*>(images[i].value());
            m_pages.put(arrayOffset + i * sizeof(info), info);
        }
        dyld_all_image_infos record {};
        record.version = 17;
        record.infoArrayCount = count ? *count : static_cast<uint32_t>(images.size());
        record.infoArray = nullArray ? nullptr : reinterpret_cast<const dyld_image_info*>(m_pages.at(arrayOffset));
        m_pages.put(0, record);
    }

    Address record() const { return m_pages.address(0); }

private:
    ScratchPages m_pages;
};

// Asks one image directly, without a list. A new Symbol for each call means that no budget or
// state carries over, and the budget must be set first because a new Symbol has none.
Address resolve(OwnSnapshot& own, Address header, uint64_t budget = readBudgetPages)
{
    Symbol probe(own.snapshot(), nullptr);
    probe.setReadBudget(budget);
    return probe.resolveInImage(own.memory(), header, exportName);
}

// Starts from the record and goes through its images in order, so it shows what a failed image
// does to the ones after it.
Address walk(OwnSnapshot& own, Address record, uint64_t budget = readBudgetPages)
{
    Symbol probe(own.snapshot(), nullptr);
    probe.setReadBudget(budget);
    return probe.lookUpInAllImageInfos(own.memory(), record, exportName);
}

TEST(SymbolMachO, RegularExportIsTheHeaderPlusItsValue)
{
    LaidOutImage image({});
    OwnSnapshot own;
    ASSERT_TRUE(own.isValid());
    EXPECT_EQ(resolve(own, image.header()), image.header() + 0x1234);
    EXPECT_EQ(own.memory().regionCount(), 0u) << "the walk leaves no mapping behind";
}

TEST(SymbolMachO, AbsoluteExportIsItsValue)
{
    ImageShape shape;
    // The other name comes first, so the search has to pass over an edge that does not match. The
    // expected address is the value alone, without the header added.
    shape.trie = TrieBuilder().add("_other", 0, 1).add(exportName, EXPORT_SYMBOL_FLAGS_KIND_ABSOLUTE, 0xfeed0000).bytes();
    LaidOutImage image(shape);
    OwnSnapshot own;
    ASSERT_TRUE(own.isValid());
    EXPECT_EQ(resolve(own, image.header()), Address(0xfeed0000));
}

TEST(SymbolMachO, ExportsTrieCommandLocatesTheTrieToo)
{
    ImageShape shape;
    shape.exportsTrieCommand = true;
    LaidOutImage image(shape);
    OwnSnapshot own;
    ASSERT_TRUE(own.isValid());
    EXPECT_EQ(resolve(own, image.header()), image.header() + 0x1234);
}

// A re-export and a thread-local variable are found in the trie but have no address to give in
// this image. The third image exports a longer name that begins with the one asked for, which must
// not count as a match.
TEST(SymbolMachO, ExportsThatGiveNoAddressHereAreNotFound)
{
    ImageShape reExport;
    reExport.trie = TrieBuilder().add(exportName, EXPORT_SYMBOL_FLAGS_REEXPORT, 1).bytes();
    ImageShape threadLocal;
    threadLocal.trie = TrieBuilder().add(exportName, EXPORT_SYMBOL_FLAGS_KIND_THREAD_LOCAL, 0x40).bytes();
    ImageShape otherName;
    otherName.trie = TrieBuilder().add("_zorTargetTwo", 0, 0x40).bytes();
    // The images are constructed directly in the array, which they must be, as their pages cannot
    // be copied. They also have to exist before the snapshot is taken.
    LaidOutImage images[] { LaidOutImage(reExport), LaidOutImage(threadLocal), LaidOutImage(otherName) };
    OwnSnapshot own;
    ASSERT_TRUE(own.isValid());
    for (auto& image : images)
        EXPECT_EQ(resolve(own, image.header()), Address());
}

// One way to spoil an image: apply changes its shape before it is laid out, while headerUnmapped
// leaves the image alone and lists an unmapped address in its place.
struct Damage {
    const char* name;
    std::function<void(ImageShape&)> apply;
    bool headerUnmapped = false;
};

class SymbolMachODamage : public testing::TestWithParam<Damage> { };

// The damaged image exports the name too, under another value: the answer tells which image gave it.
TEST_P(SymbolMachODamage, ImageIsSkippedAndTheWalkGoesOn)
{
    ImageShape damagedShape;
    damagedShape.trie = TrieBuilder().add(exportName, 0, 0x4444).bytes();
    GetParam().apply(damagedShape);
    LaidOutImage damaged(damagedShape);
    LaidOutImage intact({});
    ScratchPages hole(1);
    hole.unmapPage(0);
    Address unmapped = hole.address(0);
    Address damagedHeader = GetParam().headerUnmapped ? unmapped : damaged.header();
    // The damaged image comes first, so the intact one is reached only if the walk goes on after
    // the failure.
    LaidOutImageList list({ damagedHeader, intact.header() });
    OwnSnapshot own;
    ASSERT_TRUE(own.isValid());

    // Asked alone, the damaged image must give nothing; through the list, an answer of 0x4444 past
    // its header would show that the damage went unnoticed.
    EXPECT_EQ(resolve(own, damagedHeader), Address());
    EXPECT_EQ(walk(own, list.record()), intact.header() + 0x1234);
}

// Each row spoils one thing and leaves the rest usable, so that its own check has to catch it. In
// trieEndsOutsideLinkEdit the trie is 24 bytes at offset 16 and ends at 40, while the segment is
// given 39. The names become part of the test names, so they may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Damages, SymbolMachODamage,
    testing::Values(
        Damage { "badMagic", [](ImageShape& shape) { shape.magic = MH_MAGIC; } },
        Damage { "swappedMagic", [](ImageShape& shape) { shape.magic = MH_CIGAM_64; } },
        Damage { "commandsOverLimit", [](ImageShape& shape) { shape.commandsSize = Zor::Corpse::SymbolLimits::maximumLoadCommandsSize + 1; } },
        Damage { "noCommands", [](ImageShape& shape) { shape.commandCount = 0; } },
        Damage { "commandRunsPastTheArea", [](ImageShape& shape) { shape.linkEditCommandSize = 0x1000; } },
        Damage { "commandShorterThanItsHeader", [](ImageShape& shape) { shape.linkEditCommandSize = 4; } },
        Damage { "noText", [](ImageShape& shape) { shape.textName = SEG_DATA; } },
        Damage { "textNameWithoutTerminator", [](ImageShape& shape) { shape.textName = "__TEXT__________"; } },
        Damage { "trieEndsOutsideLinkEdit", [](ImageShape& shape) { shape.linkEditFileSize = shape.trieOffsetInLinkEdit + shape.trie.size() - 1; } },
        Damage { "trieStartsOutsideLinkEdit", [](ImageShape& shape) { shape.linkEditFileSize = 8, shape.trieOffsetInLinkEdit = 0x10; } },
        Damage { "trieSizeZero", [](ImageShape& shape) { shape.trieSize = 0, shape.trie.clear(); } },
        Damage { "trieOverLimit", [](ImageShape& shape) { shape.linkEditFileSize = 0x2000000, shape.trieSize = Zor::Corpse::SymbolLimits::maximumExportsTrieSize + 1; } },
        Damage { "trieUnmapped", [](ImageShape& shape) { shape.trieUnmapped = true; } },
        Damage { "unmappedHeader", [](ImageShape&) { }, true }),
    [](const testing::TestParamInfo<Damage>& row) { return std::string(row.param.name); });

TEST(SymbolMachO, TrieBeforeLinkEditIsRefused)
{
    // The trie's offset lies before the link-edit segment's: the subtraction must not wrap into a large offset.
    ImageShape shape;
    // Added to the segment's file offset 0x8000 this gives 0x7ff0, 16 bytes before the segment.
    // The constructor copies no trie for such an offset.
    shape.trieOffsetInLinkEdit = static_cast<uint64_t>(-0x10);
    LaidOutImage image(shape);
    OwnSnapshot own;
    ASSERT_TRUE(own.isValid());
    EXPECT_EQ(resolve(own, image.header()), Address());
}

TEST(SymbolMachO, BudgetPaysForHeaderCommandsThenTrie)
{
    // The header and its commands share the image's first page, the trie lies on the third: a page each.
    LaidOutImage image({});
    OwnSnapshot own;
    ASSERT_TRUE(own.isValid());

    Symbol probe(own.snapshot(), nullptr);
    EXPECT_EQ(probe.readBudget(), 0u) << "no look-up has started";

    // A budget of 1 is spent on the header and leaves nothing for the commands; 2 pays for both
    // but not for the trie. Running out shows in ranOutOfBudget, since the empty address alone
    // looks the same as a name not found.
    for (uint64_t pages : { 0, 1, 2 }) {
        probe.setReadBudget(pages);
        EXPECT_EQ(probe.resolveInImage(own.memory(), image.header(), exportName), Address()) << pages;
        EXPECT_EQ(probe.readBudget(), 0u) << pages;
        EXPECT_TRUE(probe.ranOutOfBudget()) << pages;
    }

    // The exact price is enough, and spending the last page does not count as running out. The
    // mark left by the failed attempts must be gone as well.
    probe.setReadBudget(3);
    EXPECT_EQ(probe.resolveInImage(own.memory(), image.header(), exportName), image.header() + 0x1234);
    EXPECT_EQ(probe.readBudget(), 0u);
    EXPECT_FALSE(probe.ranOutOfBudget());
}

TEST(SymbolMachO, ImageTheBudgetCannotPayForIsSkippedAndTheWalkGoesOn)
{
    // The first image's trie claims a megabyte: more than is left, so it is refused before anything is mapped,
    // and takes nothing from the budget.
    ImageShape large;
    // The segment has to be larger than the claimed trie, or the trie would be refused for leaving
    // the segment before its price mattered.
    large.linkEditFileSize = 0x200000;
    large.trieSize = 0x100000;
    LaidOutImage expensive(large);
    LaidOutImage intact({});
    LaidOutImageList list({ expensive.header(), intact.header() });
    // The record and the image array; the first image's header and commands; the second's, and its trie.
    uint64_t enough = 2 + 2 + 3;
    OwnSnapshot own;
    ASSERT_TRUE(own.isValid());

    EXPECT_EQ(walk(own, list.record(), enough), intact.header() + 0x1234);
    // Six pages go on the record, the array and the header and commands of both images, which
    // leaves none for the last trie.
    EXPECT_EQ(walk(own, list.record(), enough - 1), Address()) << "the second image's trie is one page short";
    EXPECT_EQ(walk(own, list.record(), 1), Address()) << "not even the image array";
}

TEST(SymbolMachO, FirstImageThatExportsTheNameAnswers)
{
    ImageShape second;
    second.trie = TrieBuilder().add(exportName, 0, 0x5555).bytes();
    ImageShape none;
    none.trie = TrieBuilder().add("_unrelated", 0, 0x10).bytes();
    // The first image lacks the name and the third has it under another value, so the expected
    // address shows both that the walk passes an image without a match and that it stops at the
    // first one with it.
    LaidOutImage a(none), b({}), c(second);
    LaidOutImageList list({ a.header(), b.header(), c.header() });
    OwnSnapshot own;
    ASSERT_TRUE(own.isValid());
    EXPECT_EQ(walk(own, list.record()), b.header() + 0x1234);
}

TEST(SymbolMachO, UnusableImageListsFindNothing)
{
    LaidOutImage image({});
    // The array does hold a good image, so an answer here would mean that the count of zero was
    // ignored.
    LaidOutImageList empty({ image.header() }, 0);
    // One more than the limit, to catch a comparison that is off by one.
    LaidOutImageList tooMany({ image.header() }, maximumImageCount + 1);
    LaidOutImageList noArray({ image.header() }, 1, true);
    ScratchPages hole(1);
    hole.unmapPage(0);
    // The count says more images than the array's pages hold.
    LaidOutImageList arrayRunsOff({ image.header() }, maximumImageCount);
    OwnSnapshot own;
    ASSERT_TRUE(own.isValid());
    EXPECT_EQ(walk(own, empty.record()), Address());
    EXPECT_EQ(walk(own, tooMany.record()), Address());
    EXPECT_EQ(walk(own, noArray.record()), Address());
    EXPECT_EQ(walk(own, hole.address(0)), Address());
    EXPECT_EQ(walk(own, arrayRunsOff.record()), Address());
    // Walks that give up midway must release their mappings too, so this is checked after all the
    // failures.
    EXPECT_EQ(own.memory().regionCount(), 0u);
}

} // namespace
