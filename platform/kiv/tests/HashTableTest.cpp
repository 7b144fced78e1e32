/*
 * Drives the hash map and set through steady churn, growth and shrinkage, reserved keys, release
 * of values and string keys. For uint64_t keys 0 and UINT64_MAX are reserved: a lookup misses them
 * and adding one fails an assertion. The death tests match the text that crashWithAssertion()
 * prints.
 */
#include <kiv/HashMap.h>
#include <kiv/HashSet.h>
#include <kiv/String.h>

#include <gtest/gtest.h>
#include <memory>

namespace {

TEST(HashTable, ChurnAtSteadySizeNeverHidesALiveKey)
{
    HashMap<uint64_t, uint64_t> map;
    uint64_t next = 1;
    for (; next <= 64; ++next)
        map.add(next, next);
    // Each round removes the oldest key and adds a new one, so 64 stay live: the first round
    // leaves 2 to 65. Looking up every live key shows whether a removal made another key
    // unreachable.
    for (uint64_t removed = 1; removed <= 5000; ++removed, ++next) {
        ASSERT_TRUE(map.remove(removed));
        map.add(next, next);
        for (uint64_t live = removed + 1; live <= next; ++live)
            ASSERT_EQ(map.get(live), live) << "after removing " << removed;
    }
    EXPECT_EQ(map.size(), 64u);
    // Bounds the capacity, since 5000 additions at a constant size must not keep enlarging the
    // table.
    EXPECT_LE(map.capacity(), 1024u);
}

TEST(HashTable, GrowsAndShrinksWithoutLosingKeys)
{
    HashSet<uint32_t> set;
    for (uint32_t i = 1; i <= 10000; ++i)
        set.add(i);
    for (uint32_t i = 1; i <= 9990; ++i)
        ASSERT_TRUE(set.remove(i));
    EXPECT_EQ(set.size(), 10u);
    for (uint32_t i = 9991; i <= 10000; ++i)
        EXPECT_TRUE(set.contains(i));
    size_t visited = 0;
    // Iteration has to pass over the slots of removed keys; only 9991 to 10000 remain.
    for (uint32_t value : set) {
        EXPECT_GT(value, 9990u);
        ++visited;
    }
    EXPECT_EQ(visited, 10u);
}

TEST(HashTable, ReservedKeysAreNeverFoundAndCannotBeAdded)
{
    HashMap<uint64_t, int> map;
    map.add(7u, 1);
    EXPECT_FALSE(map.contains(0));
    EXPECT_FALSE(map.contains(UINT64_MAX));
    EXPECT_FALSE(map.remove(UINT64_MAX));
    EXPECT_DEATH(map.add(0u, 1), "ASSERTION FAILED");
    EXPECT_DEATH(map.add(UINT64_MAX, 1), "ASSERTION FAILED");
}

TEST(HashTable, RemovingReleasesTheValue)
{
    auto value = std::make_shared<int>(5);
    HashMap<String, std::shared_ptr<int>> map;
    map.add(String("name"), value);
    // The owners are the local pointer and the map's copy. The count returns to 1 only if remove()
    // destroys the stored value and does not merely mark the slot.
    EXPECT_EQ(value.use_count(), 2);
    EXPECT_TRUE(map.remove(String("name")));
    EXPECT_EQ(value.use_count(), 1);
}

TEST(HashTable, StringKeysCompareByContentAndNullIsNoKey)
{
    HashMap<String, std::unique_ptr<int>> map;
    map.add(String("g_config"), std::make_unique<int>(1));
    std::string built = "g_";
    built += "config";
    auto found = map.find(String(built.c_str()));
    ASSERT_NE(found, map.end());
    EXPECT_EQ(*found->value, 1);
    EXPECT_FALSE(map.contains(String()));
    // An empty string is an ordinary key that happens to be absent here, while the null string is
    // reserved.
    EXPECT_TRUE(map.find(String("")) == map.end());
    EXPECT_DEATH(map.add(String(), nullptr), "ASSERTION FAILED");
}

} // namespace
