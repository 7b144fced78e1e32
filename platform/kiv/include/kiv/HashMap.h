#pragma once

#include <kiv/HashTable.h>

#include <concepts>
#include <utility>

namespace Kiv {

template<typename Key, typename Value> struct KeyValuePair {
    Key key {};
    Value value {};
};

template<typename Key, typename Value, typename Traits = HashTraits<Key>>
class HashMap {
    using Entry = KeyValuePair<Key, Value>;
    struct KeyOf {
        static const Key& get(const Entry& entry) { return entry.key; }
        static void set(Entry& entry, Key key) { entry.key = std::move(key); }
    };
    using Table = HashTable<Key, Entry, KeyOf, Traits>;

public:
    using iterator = typename Table::iterator;
    using AddResult = typename Table::AddResult;

    size_t size() const { return m_table.size(); }
    bool isEmpty() const { return m_table.isEmpty(); }
    size_t capacity() const { return m_table.capacity(); }
    iterator begin() const { return m_table.begin(); }
    iterator end() const { return m_table.end(); }

    iterator find(const Key& key) const { return m_table.find(key); }
    bool contains(const Key& key) const { return m_table.contains(key); }

    // The value for the key, or a default-constructed value when the key is absent.
    Value get(const Key& key) const
        requires std::copy_constructible<Value>
    {
        auto position = m_table.find(key);
        return position == m_table.end() ? Value() : position->value;
    }

    // Inserts only when the key is absent; an existing value is left alone.
    template<typename V> AddResult add(const Key& key, V&& value)
    {
        return m_table.add(key, [&] { return Entry { key, Value(std::forward<V>(value)) }; });
    }

    // Inserts or replaces.
    template<typename V> AddResult set(const Key& key, V&& value)
    {
        auto result = add(key, std::forward<V>(value));
        if (!result.isNewEntry)
            result.iterator->value = Value(std::forward<V>(value));
        return result;
    }

    // The value for the key, made by makeValue the first time.
    template<typename MakeValue> Value& ensure(const Key& key, MakeValue&& makeValue)
    {
        return m_table.add(key, [&] { return Entry { key, makeValue() }; }).iterator->value;
    }

    bool remove(const Key& key) { return m_table.remove(key); }
    void remove(iterator position) { m_table.remove(position); }
    void clear() { m_table.clear(); }

private:
    Table m_table;
};

} // namespace Kiv

using Kiv::HashMap;
