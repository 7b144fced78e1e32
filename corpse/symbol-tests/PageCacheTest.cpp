// The copies of target pages that a snapshot's look-ups share, read from a reader that counts what it is asked.

#include "corpse/PageCache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using Zor::Corpse::Address;
using Zor::Corpse::PageCache;

// Pages from base on, each filled with its own number, the last one a hole; counts the reads and pages asked.
class CountingReader {
public:
    static constexpr size_t page = 4096;
    static constexpr uint64_t base = 0x10000;

    struct Bytes {
        std::vector<uint8_t> bytes;
        bool isValid() const { return !bytes.empty(); }
        const uint8_t* data() const { return bytes.data(); }
    };
    template<typename T> using Span = Bytes;

    explicit CountingReader(size_t pages)
        : m_pages(pages)
    {
    }
    static size_t pageSize() { return page; }

    template<typename T> Bytes span(Address address, size_t count)
    {
        ++reads;
        pagesRead += count / page;
        if (address.value() < base || address.value() + count > base + (m_pages - 1) * page)
            return {};
        Bytes bytes { std::vector<uint8_t>(count) };
        for (size_t i = 0; i < count; ++i)
            bytes.bytes[i] = static_cast<uint8_t>((address.value() + i - base) / page);
        return bytes;
    }

    size_t reads { 0 };
    size_t pagesRead { 0 };

private:
    size_t m_pages;
};

Address at(size_t page, size_t offset = 0)
{
    return Address(CountingReader::base + page * CountingReader::page + offset);
}

TEST(PageCache, APageIsReadOnceAndTablesAreKeptWhole)
{
    CountingReader reader(8);
    PageCache cache(CountingReader::page, 64);
    auto first = cache.read(reader, at(1, 8), 16);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->data[0], 1);
    EXPECT_TRUE(cache.read(reader, at(1, 100), 4));
    EXPECT_EQ(reader.reads, 1u) << "the page is kept";

    // Three pages, the first of them kept: the two others are read in one call, and the bytes run on across.
    auto table = cache.read(reader, at(1, 4000), 2 * CountingReader::page);
    ASSERT_TRUE(table);
    EXPECT_EQ(reader.reads, 2u);
    EXPECT_EQ(reader.pagesRead, 3u);
    EXPECT_EQ(table->data[95], 1);
    EXPECT_EQ(table->data[96], 2);
    EXPECT_EQ(table->data[96 + CountingReader::page], 3);
    // Any page of the table, and the table itself again, come from what is kept.
    EXPECT_EQ(cache.read(reader, at(2, 10), 1)->data[0], 2);
    EXPECT_EQ(cache.read(reader, at(2), 2 * CountingReader::page)->data[CountingReader::page], 3);
    EXPECT_EQ(reader.reads, 2u);
}

TEST(PageCache, WhatCannotBeReadIsNotKept)
{
    CountingReader reader(4);
    PageCache cache(CountingReader::page, 64);
    EXPECT_FALSE(cache.read(reader, at(2, 4000), 200)) << "the second page is the hole";
    EXPECT_FALSE(cache.read(reader, at(3), 1));
    EXPECT_EQ(cache.keptPages(), 0u);
    EXPECT_TRUE(cache.read(reader, at(2), 1)) << "the page before the hole still reads";
}

TEST(PageCache, PastItsCapacityItLetsGoButViewsKeepTheirBytes)
{
    CountingReader reader(8);
    PageCache cache(CountingReader::page, 4);
    auto held = cache.read(reader, at(0), 16);
    ASSERT_TRUE(held);
    for (size_t page = 1; page < 4; ++page)
        EXPECT_TRUE(cache.read(reader, at(page), 1));
    EXPECT_EQ(cache.keptPages(), 4u);
    EXPECT_TRUE(cache.read(reader, at(4), 1));
    EXPECT_EQ(cache.keptPages(), 1u) << "the fifth page took the place of the four before";
    EXPECT_EQ(held->data[0], 0) << "a view lets the bytes it holds live on";
    EXPECT_TRUE(cache.read(reader, at(0), 16));
    EXPECT_EQ(reader.reads, 6u) << "a page let go is read again";
    // A read larger than the whole cache is given, and not kept.
    EXPECT_TRUE(cache.read(reader, at(0), 5 * CountingReader::page));
    EXPECT_EQ(cache.keptPages(), 2u);
}

} // namespace
