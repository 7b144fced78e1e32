/* Prints the offsets zorcorpse reads in one CPython version's interpreter, from that version's own headers, as a
 * row of pystacks/InterpreterLayouts.cpp. Built by generate.sh against each installed version. */
#define Py_BUILD_CORE 1
#include <Python.h>
#include <frameobject.h>
#include <internal/pycore_runtime.h>
#include <internal/pycore_interp.h>
#if PY_VERSION_HEX >= 0x030B0000
#include <internal/pycore_frame.h>
#endif
#include <internal/pycore_gil.h>

#include <stddef.h>
#include <stdio.h>
#include <string.h>

/* The name is printed as a designator and the value is cast to size_t, so one format serves
   offsets, sizes and plain numbers alike: FIELD("minor", 11) prints ".minor = 11,". */
#define FIELD(name, value) printf("        .%s = %zu,\n", name, (size_t)(value))

/* The bit a PyASCIIObject state field starts at, found by setting it in a zeroed object. */
static int lowestBit(unsigned int word)
{
    /* Goes upward from bit 0, so the first hit is the lowest set bit: a word of 4 gives 2. */
    for (int bit = 0; bit < 32; ++bit)
        if (word & (1u << bit))
            return bit;
    return -1;
}

/* C has no offsetof for a bit field, so the position is measured instead. The memset comes first
   because any stray bit below the field would be taken for its start. Setting even a field several
   bits wide, like kind, to 1 sets just its lowest bit. The do-while makes the macro one statement
   and keeps object and word local to each use. */
#define STATE_BIT(field, name)                                                                                    \
    do {                                                                                                      \
        PyASCIIObject object;                                                                                 \
        unsigned int word;                                                                                    \
        memset(&object, 0, sizeof object);                                                                    \
        object.state.field = 1;                                                                               \
        memcpy(&word, (char*)&object + offsetof(PyASCIIObject, state), sizeof word);                          \
        FIELD(name, lowestBit(word));                                                                     \
    } while (0)

/* The fields print in a fixed order because C++ wants designated initializers in the order the
   members are declared; a new FIELD must go where its member stands in the struct. */
int main(void)
{
    printf("    {\n");
    FIELD("minor", PY_MINOR_VERSION);
    FIELD("runtimeInterpretersHead", offsetof(_PyRuntimeState, interpreters.head));
#if PY_VERSION_HEX < 0x030C0000
    /* Up to 3.11 the lock's structure lies inside the runtime itself; from 3.12 each interpreter
       holds a pointer to one, so interpreterGil takes one more read. The two offsets below count
       from the lock's structure in both cases. */
    FIELD("runtimeGil", offsetof(_PyRuntimeState, ceval.gil));
#else
    FIELD("interpreterGil", offsetof(PyInterpreterState, ceval.gil));
#endif
    FIELD("gilLocked", offsetof(struct _gil_runtime_state, locked));
    FIELD("gilHolder", offsetof(struct _gil_runtime_state, last_holder));
    FIELD("interpreterNext", offsetof(PyInterpreterState, next));
    FIELD("interpreterId", offsetof(PyInterpreterState, id));
#if PY_VERSION_HEX < 0x030B0000
    FIELD("interpreterThreadsHead", offsetof(PyInterpreterState, tstate_head));
#else
    FIELD("interpreterThreadsHead", offsetof(PyInterpreterState, threads.head));
#endif
    FIELD("threadNext", offsetof(PyThreadState, next));
    FIELD("threadId", offsetof(PyThreadState, thread_id));
#if PY_VERSION_HEX >= 0x030B0000
    /* Unlike thread_id, which is the threading library's handle, this is the kernel's own id of
       the thread. */
    FIELD("threadNativeId", offsetof(PyThreadState, native_thread_id));
    FIELD("threadCFrame", offsetof(PyThreadState, cframe));
    FIELD("cframeCurrentFrame", offsetof(_PyCFrame, current_frame));
    FIELD("frameBack", offsetof(_PyInterpreterFrame, previous));
    FIELD("frameCode", offsetof(_PyInterpreterFrame, f_code));
    /* prev_instr is an address within the code, so codeUnits below is needed to turn it into an
       offset. The older f_lasti is already a position counted from the start of the code. */
    FIELD("frameInstruction", offsetof(_PyInterpreterFrame, prev_instr));
    FIELD("frameOwner", offsetof(_PyInterpreterFrame, owner));
#if PY_VERSION_HEX < 0x030C0000
    FIELD("frameIsEntry", offsetof(_PyInterpreterFrame, is_entry));
#endif
    FIELD("codeUnits", offsetof(PyCodeObject, co_code_adaptive));
#else
    FIELD("threadFrame", offsetof(PyThreadState, frame));
    FIELD("frameBack", offsetof(PyFrameObject, f_back));
    FIELD("frameCode", offsetof(PyFrameObject, f_code));
    FIELD("frameInstruction", offsetof(PyFrameObject, f_lasti));
#endif
    FIELD("codeFilename", offsetof(PyCodeObject, co_filename));
    FIELD("codeName", offsetof(PyCodeObject, co_name));
    FIELD("codeFirstLine", offsetof(PyCodeObject, co_firstlineno));
#if PY_VERSION_HEX >= 0x030A0000
    FIELD("codeLineTable", offsetof(PyCodeObject, co_linetable));
#else
    FIELD("codeLineTable", offsetof(PyCodeObject, co_lnotab));
#endif
    FIELD("objectType", offsetof(PyObject, ob_type));
    FIELD("bytesSize", offsetof(PyVarObject, ob_size));
    FIELD("bytesData", offsetof(PyBytesObject, ob_sval));
    FIELD("unicodeLength", offsetof(PyASCIIObject, length));
    FIELD("unicodeState", offsetof(PyASCIIObject, state));
    /* The two sizes tell where a compact string's characters begin: straight after PyASCIIObject
       when it is ASCII, after the larger PyCompactUnicodeObject otherwise. */
    FIELD("asciiObjectSize", sizeof(PyASCIIObject));
    FIELD("compactObjectSize", sizeof(PyCompactUnicodeObject));
    STATE_BIT(kind, "unicodeKindBit");
    STATE_BIT(compact, "unicodeCompactBit");
    STATE_BIT(ascii, "unicodeAsciiBit");
    printf("    },\n");
    return 0;
}
