/* Prints the offsets zorcorpse reads a threading.Thread's name through in one CPython version (3.11 on), from that
 * version's own headers, as a row of pystacks/ObjectLayouts.inc: where an object keeps its attributes and how a
 * dictionary lays out its keys and values. Built by generate.sh against each installed version. */
#define Py_BUILD_CORE 1
/* The headers' inline functions assert on the type of the object; the probe's objects have none. */
#define NDEBUG 1
#include <Python.h>
#include <internal/pycore_dict.h>
#include <internal/pycore_frame.h>
#include <internal/pycore_object.h>

#include <stddef.h>
#include <stdio.h>

#define FIELD(name, value) printf("        .%s = %lld,\n", name, (long long)(value))

int main(void)
{
    /* Where the inline functions of the headers find an object's dictionary or values, from the object. */
    PyObject objects[8];
    PyObject* object = &objects[4];

    printf("    {\n");
    FIELD("minor", PY_MINOR_VERSION);
    FIELD("frameLocals", offsetof(_PyInterpreterFrame, localsplus));
    FIELD("typeBasicSize", offsetof(PyTypeObject, tp_basicsize));
    FIELD("typeFlags", offsetof(PyTypeObject, tp_flags));
    FIELD("typeCachedKeys", offsetof(PyHeapTypeObject, ht_cached_keys));
    FIELD("managedDictFlag", Py_TPFLAGS_MANAGED_DICT);
#if PY_VERSION_HEX < 0x030C0000
    FIELD("managedDict", (char*)_PyObject_ManagedDictPointer(object) - (char*)object);
    FIELD("managedValues", (char*)_PyObject_ValuesPointer(object) - (char*)object);
#elif PY_VERSION_HEX < 0x030D0000
    FIELD("managedDict", (char*)_PyObject_DictOrValuesPointer(object) - (char*)object);
#else
    FIELD("managedDict", (char*)_PyObject_ManagedDictPointer(object) - (char*)object);
    FIELD("inlineValuesFlag", Py_TPFLAGS_INLINE_VALUES);
    FIELD("valuesValid", offsetof(PyDictValues, valid));
#endif
    FIELD("valuesArray", offsetof(PyDictValues, values));
    FIELD("dictKeys", offsetof(PyDictObject, ma_keys));
    FIELD("dictValues", offsetof(PyDictObject, ma_values));
    FIELD("keysIndexBytesLog2", offsetof(PyDictKeysObject, dk_log2_index_bytes));
    FIELD("keysKind", offsetof(PyDictKeysObject, dk_kind));
    FIELD("keysEntryCount", offsetof(PyDictKeysObject, dk_nentries));
    FIELD("keysIndices", offsetof(PyDictKeysObject, dk_indices));
    FIELD("generalEntrySize", sizeof(PyDictKeyEntry));
    FIELD("generalEntryKey", offsetof(PyDictKeyEntry, me_key));
    FIELD("generalEntryValue", offsetof(PyDictKeyEntry, me_value));
    FIELD("unicodeEntrySize", sizeof(PyDictUnicodeEntry));
    FIELD("unicodeEntryKey", offsetof(PyDictUnicodeEntry, me_key));
    FIELD("unicodeEntryValue", offsetof(PyDictUnicodeEntry, me_value));
    printf("    },\n");
    return 0;
}
