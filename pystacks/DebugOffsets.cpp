/*
 * Turns the table of offsets that a 3.13 interpreter publishes at the start of its runtime
 * structure into the InterpreterLayout the walker reads by. The table is copied from the target in
 * one read, then tested for cookie, version and build kind, and last for offsets that fit their
 * structures. Only after all of these is a layout filled in; a failed step returns a sentence with
 * the reason instead. The bit positions of the string state come from the table for 3.12.
 */
#include "pystacks/DebugOffsets.h"

#include "pystacks/HexText.h"
#include "pystacks/TargetMemory.h"

#include <cstring>

namespace Zor::PythonStacks {

namespace {

// _Py_DebugOffsets as 3.13 lays it out: each group of fields opens with the size of the structure it describes.
struct DebugOffsets313 {
    // The struct is filled with raw bytes of the target, so order and width of the members must
    // match the interpreter's. Members that nothing here uses still hold the later ones in place.
    char cookie[8];
    uint64_t version;
    uint64_t freeThreaded;
    struct {
        uint64_t size, finalizing, interpretersHead;
    } runtime;
    struct {
        uint64_t size, id, next, threadsHead, gc, importsModules, sysdict, builtins, cevalGil, gilRuntimeState,
            gilRuntimeStateEnabled, gilRuntimeStateLocked, gilRuntimeStateHolder;
    } interpreter;
    struct {
        uint64_t size, prev, next, interp, currentFrame, threadId, nativeThreadId, datastackChunk, status;
    } thread;
    struct {
        uint64_t size, previous, executable, instrPtr, localsplus, owner;
    } frame;
    struct {
        uint64_t size, filename, name, qualname, linetable, firstlineno, argcount, localsplusnames, localspluskinds,
            codeAdaptive;
    } code;
    struct {
        uint64_t size, obType;
    } object;
    struct {
        uint64_t size, tpName, tpRepr, tpFlags;
    } type;
    // Tuples and lists are described by two groups of the same form, one after the other.
    struct {
        uint64_t size, obItem, obSize;
    } tuple, list;
    struct {
        uint64_t size, maKeys, maValues;
    } dict;
    struct {
        uint64_t size, obFval;
    } floatObject;
    struct {
        uint64_t size, lvTag, obDigit;
    } longObject;
    struct {
        uint64_t size, obSize, obSval;
    } bytes;
    struct {
        uint64_t size, state, length, asciiobjectSize;
    } unicode;
};

// Exactly eight characters without a terminating zero, so it is compared by size and not as a
// string.
constexpr char cookie[8] = { 'x', 'd', 'e', 'b', 'u', 'g', 'p', 'y' };

// Every offset must fall inside the structure it is said to be in.
bool within(uint64_t offset, uint64_t fieldSize, uint64_t structureSize)
{
    // The offset is compared before it is subtracted, so the unsigned difference cannot wrap. In a
    // structure of 24 bytes an 8-byte field fits at 16 but not at 20, where 4 bytes are left. The
    // cap of 16 MiB turns away sizes no such structure has; a fieldSize of 0 asks only that the
    // offset is not past the end.
    return structureSize <= (1u << 24) && offset <= structureSize && fieldSize <= structureSize - offset;
}

} // namespace

std::variant<InterpreterLayout, std::string> readDebugOffsets(TargetMemory& memory, uint64_t runtime, uint32_t expectedVersion)
{
    auto offsets = memory.value<DebugOffsets313>(runtime);
    if (!offsets)
        return std::string("its _PyRuntime cannot be read");
    // Nothing after the cookie has a meaning until it matches, so it is tested before the version.
    if (std::memcmp(offsets->cookie, cookie, sizeof cookie) != 0)
        return std::string("its _PyRuntime does not open with the debug offsets' cookie");
    // The offsets' own layout changes between minor versions: only the major and minor must match.
    if ((offsets->version >> 16) != (expectedVersion >> 16))
        return "its debug offsets are those of another version (" + hexText(offsets->version) + ")";
    // Such builds change the object header, among other structures, so the offsets used here would
    // not be enough to read them.
    if (offsets->freeThreaded)
        return std::string("free-threaded builds are not supported");

    const auto& o = *offsets;
    // The string state's bit fields are not among the offsets; they have stood where 3.12's table says since
    // strings took their compact form.
    const InterpreterLayout* previous = knownLayout(12);
    if (!previous)
        return std::string("no layout of 3.12 to take the string state from");
    // The field sizes are those the walker reads: 8 for pointers and lengths, 4 for ints and the
    // state word, 1 for the owner. Places where variable data begins are given 0, as the data
    // itself lies past the structure. The two comparisons with gilRuntimeState keep the
    // subtractions below from wrapping.
    bool sound = within(o.runtime.interpretersHead, 8, o.runtime.size)
        && within(o.interpreter.id, 8, o.interpreter.size) && within(o.interpreter.next, 8, o.interpreter.size)
        && within(o.interpreter.threadsHead, 8, o.interpreter.size)
        && within(o.interpreter.cevalGil, 8, o.interpreter.size)
        && o.interpreter.gilRuntimeStateLocked >= o.interpreter.gilRuntimeState
        && o.interpreter.gilRuntimeStateHolder >= o.interpreter.gilRuntimeState
        && within(o.interpreter.gilRuntimeStateLocked, 4, o.interpreter.size)
        && within(o.interpreter.gilRuntimeStateHolder, 8, o.interpreter.size)
        && within(o.thread.next, 8, o.thread.size) && within(o.thread.interp, 8, o.thread.size)
        && within(o.thread.currentFrame, 8, o.thread.size) && within(o.thread.threadId, 8, o.thread.size)
        && within(o.thread.nativeThreadId, 8, o.thread.size) && within(o.frame.previous, 8, o.frame.size)
        && within(o.frame.executable, 8, o.frame.size) && within(o.frame.instrPtr, 8, o.frame.size)
        && within(o.frame.owner, 1, o.frame.size) && within(o.code.filename, 8, o.code.size)
        && within(o.code.name, 8, o.code.size) && within(o.code.linetable, 8, o.code.size)
        && within(o.code.firstlineno, 4, o.code.size) && within(o.code.codeAdaptive, 0, o.code.size)
        && within(o.object.obType, 8, o.object.size) && within(o.bytes.obSize, 8, o.bytes.size)
        && within(o.bytes.obSval, 0, o.bytes.size) && within(o.unicode.length, 8, o.unicode.size)
        && within(o.unicode.state, 4, o.unicode.size) && within(o.unicode.asciiobjectSize, 0, o.unicode.size);
    if (!sound)
        return std::string("its debug offsets point outside their structures");

    // runtimeGil, threadCFrame and frameIsEntry stay empty. The walker chooses its way by that:
    // the GIL through the interpreter, the innermost frame straight from the thread, and
    // evaluation calls told apart by the frame's owner.
    InterpreterLayout layout;
    // The version has the form of Py_Version, with the minor number in bits 16 to 23: 0x030d01f0
    // gives 0x0d, which is 13.
    layout.minor = static_cast<uint32_t>((o.version >> 16) & 0xff);
    layout.runtimeInterpretersHead = o.runtime.interpretersHead;
    layout.interpreterGil = o.interpreter.cevalGil;
    // The table counts these from the start of the interpreter, while gilHolder() adds them to the
    // address of the GIL, so the GIL's own offset is taken off. With the GIL at 100 and the flag
    // at 108 the result is 8.
    layout.gilLocked = o.interpreter.gilRuntimeStateLocked - o.interpreter.gilRuntimeState;
    layout.gilHolder = o.interpreter.gilRuntimeStateHolder - o.interpreter.gilRuntimeState;
    layout.interpreterNext = o.interpreter.next;
    layout.interpreterId = o.interpreter.id;
    layout.interpreterThreadsHead = o.interpreter.threadsHead;
    layout.threadNext = o.thread.next;
    layout.threadId = o.thread.threadId;
    layout.threadNativeId = o.thread.nativeThreadId;
    layout.threadFrame = o.thread.currentFrame;
    layout.frameBack = o.frame.previous;
    layout.frameCode = o.frame.executable;
    layout.frameInstruction = o.frame.instrPtr;
    layout.frameOwner = o.frame.owner;
    // Setting this makes the walker treat the frame's instruction as a pointer into the code
    // object and not as an index.
    layout.codeUnits = o.code.codeAdaptive;
    layout.codeFilename = o.code.filename;
    layout.codeName = o.code.name;
    layout.codeFirstLine = o.code.firstlineno;
    layout.codeLineTable = o.code.linetable;
    layout.objectType = o.object.obType;
    layout.bytesSize = o.bytes.obSize;
    layout.bytesData = o.bytes.obSval;
    layout.unicodeLength = o.unicode.length;
    layout.unicodeState = o.unicode.state;
    layout.asciiObjectSize = o.unicode.asciiobjectSize;
    // A compact string that is not ASCII keeps its UTF-8 length and pointer after the ASCII header.
    layout.compactObjectSize = o.unicode.asciiobjectSize + 16;
    layout.unicodeKindBit = previous->unicodeKindBit;
    layout.unicodeCompactBit = previous->unicodeCompactBit;
    layout.unicodeAsciiBit = previous->unicodeAsciiBit;
    return layout;
}

} // namespace Zor::PythonStacks
