/*
 * Keeps unique values by giving each to HashTable as key and entry at once, with KeyOf as the
 * identity between them.
 */
#pragma once

#include <kiv/HashTable.h>

namespace Kiv {

// A set whose elements are their own keys.
template<typename Value, typename Traits = HashTraits<Value>>
class HashSet {
    struct KeyOf {
        static const Value& get(const Value& value) { return value; }
        // The table also writes its reserved empty and deleted values through this.
        static void set(Value& slot, Value value) { slot = std::move(value); }
    };
    using Table = HashTable<Value, Value, KeyOf, Traits>;

public:
    using iterator = typename Table::iterator;
    using AddResult = typename Table::AddResult;

    size_t size() const { return m_table.size(); }
    bool isEmpty() const { return m_table.isEmpty(); }
    iterator begin() const { return m_table.begin(); }
    iterator end() const { return m_table.end(); }

    // The value is copied only when absent; for a duplicate the result points to the element
    // already stored.
    AddResult add(const Value& value) { return m_table.add(value, [&] { return value; }); }
    bool contains(const Value& value) const { return m_table.contains(value); }
    bool remove(const Value& value) { return m_table.remove(value); }
    void clear() { m_table.clear(); }

private:
    Table m_table;
};

} // namespace Kiv

using Kiv::HashSet;
