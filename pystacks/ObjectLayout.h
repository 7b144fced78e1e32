// Where CPython 3.11 to 3.13 keep an object's attributes and a dictionary's keys and values: what a
// threading.Thread's name is read through. No version describes these in its debug offsets.
#pragma once

#include <cstdint>
#include <optional>

namespace Zor::PythonStacks {

struct ObjectLayout {
    uint32_t minor { 0 };
    int64_t frameLocals { 0 }; // a _PyInterpreterFrame's first local
    int64_t typeBasicSize { 0 };
    int64_t typeFlags { 0 };
    int64_t typeCachedKeys { 0 }; // the keys a heap type's instances share
    int64_t managedDictFlag { 0 };
    // From the object: its dictionary (3.11, 3.13), or its dictionary or tagged values (3.12).
    int64_t managedDict { 0 };
    std::optional<int64_t> managedValues {};    // its values (3.11)
    std::optional<int64_t> inlineValuesFlag {}; // its values follow it, past tp_basicsize (3.13)
    std::optional<int64_t> valuesValid {};      // whether they are its attributes still (3.13)
    int64_t valuesArray { 0 };
    int64_t dictKeys { 0 };
    int64_t dictValues { 0 };
    int64_t keysIndexBytesLog2 { 0 };
    int64_t keysKind { 0 };
    int64_t keysEntryCount { 0 };
    int64_t keysIndices { 0 };
    int64_t generalEntrySize { 0 };
    int64_t generalEntryKey { 0 };
    int64_t generalEntryValue { 0 };
    int64_t unicodeEntrySize { 0 };
    int64_t unicodeEntryKey { 0 };
    int64_t unicodeEntryValue { 0 };
};

// The table derived from the installed headers of 3.11 to 3.13; null for another minor version.
const ObjectLayout* knownObjectLayout(uint32_t minor);

} // namespace Zor::PythonStacks
