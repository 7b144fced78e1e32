/*
 * Stores entries by key for containers that supply KeyOf and Traits. Finding, adding and
 * rebuilding start at the key's hash and take the same steps, and they must go on doing so for an
 * entry to be found again. Adding first rebuilds a table that would become more than half used,
 * while removing leaves a deleted marker and may shrink the table. A rebuild moves the entries, so
 * iterators and pointers into the table do not survive it.
 */
#pragma once

#include <kiv/Assertions.h>
#include <kiv/HashTraits.h>

#include <cstddef>
#include <memory>
#include <utility>

namespace Kiv {

// Open addressing over a power-of-two array of buckets. A bucket is empty, deleted, or holds an entry; the
// state lives in the entry's key, so the key type's traits reserve the empty and the deleted value.
// Entry must provide `key` (via KeyOf) and be default-constructible into the empty state by Traits.
template<typename Key, typename Entry, typename KeyOf, typename Traits = HashTraits<Key>>
class HashTable {
public:
    class iterator {
    public:
        iterator(Entry* position, Entry* end)
            : m_position(position)
            , m_end(end)
        {
            skipFreeBuckets();
        }
        // The entry can be changed through this, but its key must keep its hash, or later probes
        // miss it.
        Entry& operator*() const { return *m_position; }
        Entry* operator->() const { return m_position; }
        iterator& operator++()
        {
            ++m_position;
            skipFreeBuckets();
            return *this;
        }
        friend bool operator==(const iterator& a, const iterator& b) { return a.m_position == b.m_position; }

    private:
        void skipFreeBuckets()
        {
            while (m_position != m_end && isFree(*m_position))
                ++m_position;
        }
        Entry* m_position;
        Entry* m_end;
    };

    struct AddResult {
        HashTable::iterator iterator;
        bool isNewEntry;
    };

    HashTable() = default;
    HashTable(HashTable&& other) noexcept { swap(other); }
    HashTable& operator=(HashTable&& other) noexcept
    {
        // Going through a temporary leaves the source empty, frees the old buckets and keeps the
        // contents on self-assignment.
        HashTable moved(std::move(other));
        swap(moved);
        return *this;
    }
    HashTable(const HashTable&) = delete;
    HashTable& operator=(const HashTable&) = delete;

    size_t size() const { return m_keyCount; }
    bool isEmpty() const { return !m_keyCount; }
    size_t capacity() const { return m_capacity; }

    iterator begin() const { return iterator(m_buckets.get(), m_buckets.get() + m_capacity); }
    iterator end() const { return iterator(m_buckets.get() + m_capacity, m_buckets.get() + m_capacity); }

    iterator find(const Key& key) const
    {
        if (Entry* entry = lookUp(key))
            return iterator(entry, m_buckets.get() + m_capacity);
        return end();
    }
    bool contains(const Key& key) const { return lookUp(key); }

    // Inserts the entry that makeEntry builds, only when the key is absent.
    template<typename MakeEntry> AddResult add(const Key& key, MakeEntry&& makeEntry)
    {
        // Storing a reserved value would turn a live entry into a free bucket.
        RELEASE_ASSERT(!Traits::isEmptyValue(key) && !Traits::isDeletedValue(key));
        // Deleted buckets count too, because only empty ones end a probe. With 4 of 8 buckets
        // used, (4 + 1) * 2 exceeds 8, so the table is rebuilt. A table without buckets gets its
        // first ones here.
        if ((m_keyCount + m_deletedCount + 1) * 2 > m_capacity)
            rehash(m_keyCount + 1);
        Entry* freeBucket = nullptr;
        size_t mask = m_capacity - 1;
        size_t index = Traits::hash(key) & mask;
        for (size_t step = 1;; ++step) {
            Entry& bucket = m_buckets[index];
            if (Traits::isEmptyValue(KeyOf::get(bucket))) {
                if (!freeBucket)
                    freeBucket = &bucket;
                break;
            }
            // The first deleted bucket can be reused, but the probe goes on, since the key may lie
            // beyond it.
            if (Traits::isDeletedValue(KeyOf::get(bucket))) {
                if (!freeBucket)
                    freeBucket = &bucket;
            } else if (Traits::equal(KeyOf::get(bucket), key))
                return { iterator(&bucket, m_buckets.get() + m_capacity), false };
            // The step grows by one each time: from bucket 5 of 8 the order is 5, 6, 0, 3, 7, 4,
            // 2, 1.
            index = (index + step) & mask;
        }
        // Tested before the entry overwrites the marker. makeEntry must not change this table, or
        // freeBucket could dangle.
        if (Traits::isDeletedValue(KeyOf::get(*freeBucket)))
            --m_deletedCount;
        *freeBucket = makeEntry();
        ++m_keyCount;
        return { iterator(freeBucket, m_buckets.get() + m_capacity), true };
    }

    bool remove(const Key& key)
    {
        Entry* entry = lookUp(key);
        if (!entry)
            return false;
        removeEntry(*entry);
        return true;
    }

    // The position must not be end(), and it is not usable afterwards.
    void remove(iterator position) { removeEntry(*position); }

    void clear()
    {
        HashTable empty;
        swap(empty);
    }

private:
    static bool isFree(const Entry& entry)
    {
        const Key& key = KeyOf::get(entry);
        return Traits::isEmptyValue(key) || Traits::isDeletedValue(key);
    }

    Entry* lookUp(const Key& key) const
    {
        // Without buckets the mask would wrap to all ones and the probe would read through null.
        if (!m_capacity || Traits::isEmptyValue(key) || Traits::isDeletedValue(key))
            return nullptr;
        size_t mask = m_capacity - 1;
        size_t index = Traits::hash(key) & mask;
        // Triangular steps visit every bucket of a power-of-two table, and there is always an empty one.
        for (size_t step = 1;; ++step) {
            Entry& bucket = m_buckets[index];
            if (Traits::isEmptyValue(KeyOf::get(bucket)))
                return nullptr;
            if (!Traits::isDeletedValue(KeyOf::get(bucket)) && Traits::equal(KeyOf::get(bucket), key))
                return &bucket;
            index = (index + step) & mask;
        }
    }

    void removeEntry(Entry& entry)
    {
        // Assigning a fresh entry drops the old value now. The key is then marked deleted, not
        // empty, so that probes passing this bucket continue.
        entry = Entry();
        KeyOf::set(entry, Traits::deletedValue());
        --m_keyCount;
        ++m_deletedCount;
        // With 64 buckets, going down to 7 keys gives 56 < 64 and a rebuild to 32.
        if (m_capacity > minimumCapacity && m_keyCount * 8 < m_capacity)
            rehash(m_keyCount);
    }

    // Rebuilds the table for at least keyCount keys at a load of at most one half, dropping deleted buckets.
    void rehash(size_t keyCount)
    {
        size_t capacity = minimumCapacity;
        // Asks for four buckets per key, which leaves room to grow: 5 keys need 20 and get 32.
        while (capacity < keyCount * 4) {
            RELEASE_ASSERT(capacity <= (SIZE_MAX >> 2));
            capacity *= 2;
        }
        std::unique_ptr<Entry[]> old = std::move(m_buckets);
        size_t oldCapacity = m_capacity;
        m_buckets = std::make_unique<Entry[]>(capacity);
        // A default-constructed key need not equal the traits' empty value, so each one is set.
        for (size_t i = 0; i < capacity; ++i)
            KeyOf::set(m_buckets[i], Traits::emptyValue());
        m_capacity = capacity;
        m_deletedCount = 0;
        size_t mask = capacity - 1;
        for (size_t i = 0; i < oldCapacity; ++i) {
            if (isFree(old[i]))
                continue;
            size_t index = Traits::hash(KeyOf::get(old[i])) & mask;
            // Keys are already unique and the new table has no deleted buckets, so the first empty
            // one will do.
            for (size_t step = 1; !Traits::isEmptyValue(KeyOf::get(m_buckets[index])); ++step)
                index = (index + step) & mask;
            m_buckets[index] = std::move(old[i]);
        }
    }

    void swap(HashTable& other)
    {
        std::swap(m_buckets, other.m_buckets);
        std::swap(m_capacity, other.m_capacity);
        std::swap(m_keyCount, other.m_keyCount);
        std::swap(m_deletedCount, other.m_deletedCount);
    }

    static constexpr size_t minimumCapacity = 8;

    std::unique_ptr<Entry[]> m_buckets;
    size_t m_capacity { 0 };
    size_t m_keyCount { 0 };
    size_t m_deletedCount { 0 };
};

} // namespace Kiv
