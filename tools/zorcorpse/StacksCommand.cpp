/*
 * Prints the call stacks of a process, native and Python frames merged, as JSON or in a debugger's
 * style. run() takes the threads alone first and replaces that with a full snapshot when the
 * mapped images show Python and Python frames are wanted. It then picks the thread ids, reads the
 * Python state if it has a snapshot, unwinds each chosen thread, and only then writes. The
 * describe() overloads build the JSON and the write functions append to one string; both go
 * through mergeStacks(), so they show the same frames in the same order.
 */
#include "StacksCommand.h"

#include "FailureReport.h"
#include "HumanReadable.h"
#include "Inspection.h"
#include "TargetText.h"
#include "JsonOutput.h"
#include "ProgressBar.h"

#include "corpse/Thread.h"
#include "pystacks/MergedStack.h"
#include "pystacks/PythonStacks.h"
#include "stacks/Unwinder.h"

#include <details/RegionDetails.h>
#include <details/ThreadCapture.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <iostream>
#include <set>

namespace Zor::Inspector {

namespace {

// Function and file names come from the target's images and debug information, which whoever built them chose.
nlohmann::ordered_json locationOf(const Stacks::SourceLocation& location)
{
    // A location that is not known becomes null, so the "source" key is there in either case.
    if (!location.isKnown())
        return nullptr;
    nlohmann::ordered_json described;
    TargetText::putJson(described, "file", location.file);
    described["line"] = location.line;
    return described;
}

// Writes the key into described itself. A function without a name is given as null, not as an
// empty string, so readers of the JSON have one test for "unknown".
void putFunction(nlohmann::ordered_json& described, const std::string& function)
{
    if (function.empty())
        described["function"] = nullptr;
    else
        TargetText::putJson(described, "function", function);
}

// Inlined calls stay nested inside their frame here, while writeNativeFrame() gives each a
// numbered line. A frame with two inlined calls is therefore one entry in JSON and three lines in
// the text, and the two outputs number frames differently.
nlohmann::ordered_json describe(const Stacks::Frame& frame)
{
    nlohmann::ordered_json inlined = nlohmann::ordered_json::array();
    for (const Stacks::InlinedCall& call : frame.inlined) {
        nlohmann::ordered_json described;
        putFunction(described, call.function);
        described["source"] = locationOf(call.location);
        inlined.push_back(std::move(described));
    }
    // Stays null for code that lies in no image; "memory" and "perfMap" below are the keys that
    // tell about such code.
    nlohmann::ordered_json module = nullptr;
    if (frame.hasModule) {
        module = nlohmann::ordered_json::object();
        TargetText::putJson(module, "path", frame.module.path);
        module["buildId"] = frame.module.buildId;
        module["loadBias"] = HumanReadable::address(frame.module.loadBias);
        if (frame.module.passedOver.empty())
            module["passedOver"] = nullptr;
        else
            TargetText::putJson(module, "passedOver", frame.module.passedOver);
    }
    nlohmann::ordered_json described { { "kind", "native" }, { "pc", HumanReadable::address(frame.pc) },
        { "sp", HumanReadable::address(frame.sp) } };
    putFunction(described, frame.function);
    // An offset means nothing without the function it counts from, so it is null when the name is
    // empty. With a name, an offset of 0 is written as 0, though the text output leaves it out.
    described["offset"] = frame.function.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(frame.functionOffset);
    described["inlined"] = inlined;
    described["source"] = locationOf(frame.location);
    described["module"] = module;
    // Code in no image: what memory it is, and the perf map that named it.
    if (frame.memory.empty())
        described["memory"] = nullptr;
    else
        TargetText::putJson(described, "memory", frame.memory);
    if (frame.perfMap.empty())
        described["perfMap"] = nullptr;
    else
        TargetText::putJson(described, "perfMap", frame.perfMap);
    described["signalTrampoline"] = frame.signalTrampoline;
    return described;
}

nlohmann::ordered_json describe(const PythonStacks::PythonFrame& frame)
{
    nlohmann::ordered_json described { { "kind", "python" } };
    putFunction(described, frame.function);
    nlohmann::ordered_json source;
    TargetText::putJson(source, "file", frame.file);
    source["line"] = frame.line ? nlohmann::ordered_json(frame.line) : nlohmann::ordered_json(nullptr);
    described["source"] = source;
    return described;
}

nlohmann::ordered_json orNull(const std::string& text)
{
    return text.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(text);
}

using PythonThreads = std::vector<const PythonStacks::PythonThread*>;

// python lists the Python threads found on this one native thread, and there can be several when
// interpreters are nested. Each gets its own entry under "python", but their frames are merged
// with the native ones into a single "frames" list.
nlohmann::ordered_json describe(const Stacks::ThreadStack& stack, const PythonThreads& python)
{
    nlohmann::ordered_json frames = nlohmann::ordered_json::array();
    // Looping over a member of the returned object keeps that whole object alive until the loop
    // ends. Each merged frame must have native or python set: python is dereferenced without a
    // check whenever native is null.
    for (const PythonStacks::MergedFrame& frame : PythonStacks::mergeStacks(stack, python).frames)
        frames.push_back(frame.native ? describe(*frame.native) : describe(*frame.python));
    nlohmann::ordered_json threadStates = nlohmann::ordered_json::array();
    for (const PythonStacks::PythonThread* thread : python) {
        nlohmann::ordered_json state { { "threadState", HumanReadable::address(thread->threadState) },
            { "interpreter", thread->interpreterId } };
        if (thread->name.empty())
            state["name"] = nullptr;
        else
            TargetText::putJson(state, "name", thread->name);
        // ordered_json keeps keys in the order they were added. The rest is added with update()
        // after the name, which putJson() has to write into an existing object, so the name stays
        // between "interpreter" and "holdsGil".
        state.update(nlohmann::ordered_json { { "holdsGil", thread->holdsGil }, { "cut", orNull(thread->cut) } });
        threadStates.push_back(std::move(state));
    }
    nlohmann::ordered_json described { { "id", stack.threadId } };
    TargetText::putJson(described, "name", stack.name);
    // Added after the name for the same reason of key order. "cut" holds the end reason only for a
    // stack that is not complete.
    described.update(nlohmann::ordered_json { { "state", stack.state }, { "complete", stack.isComplete() },
        { "cut", stack.isComplete() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(stack.endReason()) },
        { "python", threadStates }, { "frames", frames } });
    return described;
}

nlohmann::ordered_json describe(const PythonStacks::PythonProcess& process)
{
    // A process without an interpreter is null as a whole, which sets it apart from one whose
    // interpreter was found but could not be read: that one has a "problem".
    if (!process.hasInterpreter)
        return nullptr;
    return { { "version", orNull(process.version) }, { "problem", orNull(process.problem) },
        { "threadsCut", orNull(process.threadsCut) } };
}

// "#3  0x00005555555551a9 in parse_request+0x19 (/usr/bin/server) at server.c:212", as gdb and eu-stack write a
// frame; each inlined call is a line of its own, as in gdb.
void writeFrameLine(std::string& text, size_t number, uint64_t pc, const std::string& function, const std::string& suffix,
    const Stacks::Frame& frame, const Stacks::SourceLocation& location)
{
    // "#0  ", "#12 ", "#100 ": the number, then at least one space, four places in all.
    std::string label = "#" + std::to_string(number);
    label.resize(std::max<size_t>(label.size() + 1, 4), ' ');
    // The longest result is "0x", 16 digits and " in ", 22 characters and the terminator, which
    // fits in 32.
    char address[32];
    std::snprintf(address, sizeof address, "0x%016" PRIx64 " in ", pc);
    text += label + address;
    text += function.empty() ? "??" : TargetText::forTerminal(function);
    text += suffix;
    if (frame.hasModule)
        text += " (" + TargetText::forTerminal(frame.module.path) + ")";
    // "?? [anonymous r-x memory]", "LazyCompile:*spin /srv/app.js:3+0x1c [anonymous r-x memory, /tmp/perf-42.map]"
    if (!frame.memory.empty())
        text += " [" + TargetText::forTerminal(frame.memory)
            + (frame.perfMap.empty() ? "" : ", " + TargetText::forTerminal(frame.perfMap)) + "]";
    // The location is passed apart from the frame because an inlined call has its own source
    // position, while it shares the pc, module and memory of the frame it was inlined into.
    if (location.isKnown())
        text += " at " + TargetText::forTerminal(location.file) + ":" + std::to_string(location.line);
    text += '\n';
}

// "[Python "worker-3", holds the GIL]" after the thread's name, for a thread that runs Python, with its threading
// name where it has one; "[Python, interpreters 1, 0]" for one inside a subinterpreter, the innermost first.
std::string pythonMark(const PythonThreads& python)
{
    // Returning early here is also what makes back() and python[0] valid below.
    if (python.empty())
        return {};
    std::string mark = " [Python";
    // The outermost interpreter's thread is the one threading started.
    if (!python.back()->name.empty())
        mark += " \"" + TargetText::forTerminal(python.back()->name) + "\"";
    // The usual case, one interpreter with id 0, goes unmentioned: the mark is just "[Python]". A
    // single interpreter with id 2 gives "[Python, interpreter 2]".
    if (python.size() > 1 || python[0]->interpreterId) {
        mark += python.size() > 1 ? ", interpreters " : ", interpreter ";
        for (size_t i = 0; i < python.size(); ++i)
            mark += (i ? ", " : "") + std::to_string(python[i]->interpreterId);
    }
    // The mark is for the native thread, so it is enough that one of its Python threads holds the
    // GIL.
    if (std::any_of(python.begin(), python.end(), [](auto* thread) { return thread->holdsGil; }))
        mark += ", holds the GIL";
    return mark + "]";
}

// Writes the inlined calls first and the function that contains them last, all with the same pc.
// number is a reference because one frame can take several lines: starting at 4 with two inlined
// calls, the lines are #4, #5 and #6, and the caller goes on at 7.
void writeNativeFrame(std::string& text, size_t& number, const Stacks::Frame& frame)
{
    for (const Stacks::InlinedCall& call : frame.inlined)
        writeFrameLine(text, number++, frame.pc, call.function, " [inlined]", frame, call.location);
    std::string suffix;
    // An offset is shown only after a name and only when it is not 0: 25 gives "+0x19".
    if (!frame.function.empty() && frame.functionOffset) {
        char offset[32];
        std::snprintf(offset, sizeof offset, "+0x%" PRIx64, frame.functionOffset);
        suffix = offset;
    }
    if (frame.signalTrampoline)
        suffix += " <signal handler called>";
    writeFrameLine(text, number++, frame.pc, frame.function, suffix, frame, frame.location);
}

// "#4  [Python] handle_request at /srv/app/server.py:88": where a native frame has its address, a Python frame has
// its kind.
void writePythonFrame(std::string& text, size_t number, const PythonStacks::PythonFrame& frame)
{
    std::string label = "#" + std::to_string(number);
    // Pads the label by the same rule as writeFrameLine(), so that Python and native lines start
    // in the same column.
    label.resize(std::max<size_t>(label.size() + 1, 4), ' ');
    text += label + "[Python] " + (frame.function.empty() ? "??" : TargetText::forTerminal(frame.function));
    text += " at " + TargetText::forTerminal(frame.file);
    if (frame.line)
        text += ":" + std::to_string(frame.line);
    text += '\n';
}

// Appends one thread: its heading, the merged frames, then notes on what is incomplete. The notes
// come last and in a fixed order: the native trace, the images without debug information, the
// Python frames.
void writeStack(std::string& text, const Stacks::ThreadStack& stack, const PythonThreads& python)
{
    text += "Thread " + std::to_string(stack.threadId) + " \"" + TargetText::forTerminal(stack.name) + "\" (" + stack.state + ")";
    text += pythonMark(python) + ":\n";
    PythonStacks::MergedStack merged = PythonStacks::mergeStacks(stack, python);
    size_t number = 0;
    for (size_t i = 0; i < merged.frames.size(); ++i) {
        // firstUnplaced is an index into frames, and the heading goes in just before that frame.
        // With 5 frames and a value of 3 it stands between the third and the fourth, and the
        // numbering runs on across it. A value of 5 or more never matches, so no heading is
        // written.
        if (i == merged.firstUnplaced)
            text += "(Python frames whose evaluation loop is not among the native frames:)\n";
        if (merged.frames[i].native)
            writeNativeFrame(text, number, *merged.frames[i].native);
        else
            writePythonFrame(text, number++, *merged.frames[i].python);
    }
    if (!stack.isComplete())
        text += "(trace cut: " + stack.endReason() + ")\n";
    // Once a stack for each image whose debug information was passed over: its frames lack what it would have named.
    std::set<std::string> told;
    // insert() reports true only the first time a text is added, so ten frames from one image give
    // one note. It is tested last, which keeps empty texts out of the set. The set lives for one
    // call, so another thread's stack repeats the note.
    for (const Stacks::Frame& frame : stack.frames) {
        if (frame.hasModule && !frame.module.passedOver.empty() && told.insert(frame.module.passedOver).second)
            text += "(no debug information: " + TargetText::forTerminal(frame.module.passedOver) + ")\n";
    }
    for (const PythonStacks::PythonThread* thread : python) {
        if (!thread->isComplete())
            text += "(Python frames cut: " + thread->cut + ")\n";
    }
}

// What stands above the threads when the process runs Python that cannot be read whole.
std::string pythonNotes(const PythonStacks::PythonProcess& process)
{
    std::string notes;
    if (!process.problem.empty())
        notes += process.problem + ": native frames only\n";
    if (!process.threadsCut.empty())
        notes += "Some Python threads may be missing: " + process.threadsCut + "\n";
    // The blank line is added only when there are notes; takenLine() has already left one above,
    // so without notes the first thread follows it directly.
    return notes.empty() ? notes : notes + '\n';
}

// An image of CPython's own: "python3.12" or "libpython3.12.so.1.0", whose threads may run Python.
bool mapsPython(const std::vector<Corpse::RegionDetails>& regions)
{
    // rfind() gives npos for a path without a slash, and npos + 1 wraps to 0, so the whole path is
    // taken as the name; this covers "[heap]" and the empty path too. For "/usr/bin/python3.12"
    // the last slash is at 8 and the name starts at 9. Only executable regions count, so a data
    // file named python-something does not match.
    return std::any_of(regions.begin(), regions.end(), [](const Corpse::RegionDetails& region) {
        std::string name = region.path.substr(region.path.rfind('/') + 1);
        return region.executable && (name.starts_with("python") || name.starts_with("libpython"));
    });
}

// What the stacks were read from, and what taking it cost the process.
nlohmann::ordered_json taken(Inspection& inspection, const std::string& whySnapshot)
{
    // "why" is present only for a snapshot and the cost figures only for a capture, so a reader
    // must look at "kind" first.
    if (!inspection.isCapture())
        return { { "kind", "snapshot" }, { "why", whySnapshot } };
    const Corpse::ThreadCapture& capture = inspection.capture();
    return { { "kind", "capture" }, { "pauseMicroseconds", capture.pauseNanoseconds() / 1000 },
        { "copyMicroseconds", capture.captureNanoseconds() / 1000 }, { "capturedBytes", capture.capturedBytes() } };
}

// "Stacks from a capture of the threads alone: paused 0.4 ms, 48.0 KiB of stacks copied in 0.02 ms", or "Stacks
// from a snapshot of all the memory (--snapshot)", and a blank line.
std::string takenLine(Inspection& inspection, const std::string& whySnapshot)
{
    if (!inspection.isCapture())
        return "Stacks from a snapshot of all the memory (" + whySnapshot + ")\n\n";
    const Corpse::ThreadCapture& capture = inspection.capture();
    return "Stacks from a capture of the threads alone: paused "
        + HumanReadable::duration(double(capture.pauseNanoseconds()) / 1e9) + ", "
        + HumanReadable::byteCount(capture.capturedBytes()) + " of stacks copied in "
        + HumanReadable::duration(double(capture.captureNanoseconds()) / 1e9) + "\n\n";
}

} // namespace

// Produces no output until every chosen thread has been unwound, so a failure in opening or
// choosing leaves standard output empty. Of the two ways to take the process, the cheaper is tried
// first and its region list decides whether it is enough.
ExitStatus StacksCommand::run(const Options& options)
{
    // The threads' stacks alone cost the process less than all its memory; the Python frames need the rest.
    std::unique_ptr<Inspection> inspection;
    // Each path that ends in a snapshot fills this in. It stays empty for a capture, where taken()
    // and takenLine() do not use it.
    std::string whySnapshot = options.fullSnapshot ? "--snapshot" : "";
    if (!options.fullSnapshot) {
        inspection = Inspection::open(options, Inspection::Taking::ThreadsAlone);
        if (!inspection)
            return Failure;
        // With nativeOnly the images are not looked at, so even a Python process is served from
        // the capture.
        if (!options.nativeOnly && mapsPython(inspection->capture().regions())) {
            // Clearing the pointer does two things: it lets go of the capture before the process
            // is taken a second time, and it makes the condition below open the full snapshot.
            inspection.reset();
            whySnapshot = "its Python frames need the process's memory";
        }
    }
    // Covers both a snapshot that was asked for and one found necessary above. A capture still in
    // hand short-circuits the condition, and nothing is opened again.
    if (!inspection && !(inspection = Inspection::open(options)))
        return Failure;

    // Captures and snapshots list their threads as different types, so both are reduced to ids
    // here. Without a threadId every thread is taken, in the order it is listed, and that order
    // holds through to the output.
    std::vector<uint64_t> chosen;
    if (inspection->isCapture()) {
        for (const Corpse::ThreadCapture::CapturedThread& thread : inspection->capture().threads()) {
            if (!options.threadId || thread.id == *options.threadId)
                chosen.push_back(thread.id);
        }
    } else {
        for (const Corpse::Thread& thread : inspection->snapshot().threads()) {
            if (!options.threadId || thread.id() == *options.threadId)
                chosen.push_back(thread.id());
        }
    }
    // An empty choice is an error, not an empty list. For PID 42 and a requested thread 50 the
    // message is "PID 42 has no thread 50".
    if (chosen.empty()) {
        const std::string of = "PID " + std::to_string(options.pid);
        return FailureReport::report(options,
            options.threadId ? of + " has no thread " + std::to_string(*options.threadId) : of + " has no threads");
    }

    // Stays as constructed when the stacks come from a capture or only native frames are wanted.
    // The output code below uses it in either case, without a branch.
    PythonStacks::PythonProcess python;
    if (!options.nativeOnly && !inspection->isCapture())
        python = PythonStacks::readPythonStacks(inspection->snapshot());

    std::vector<Stacks::ThreadStack> stacks;
    {
        // The inner scope ends the unwinder and the progress bar before anything is written below.
        // maxFrames is the first member in the initializer, so its default has to be spelled out
        // to reach the second, which turns source look-up off for noSource.
        const Stacks::UnwindOptions unwindOptions { Stacks::UnwindOptions {}.maxFrames, !options.noSource };
        std::unique_ptr<Stacks::Unwinder> unwinder = inspection->isCapture()
            ? std::make_unique<Stacks::Unwinder>(inspection->capture(), unwindOptions)
            : std::make_unique<Stacks::Unwinder>(inspection->snapshot(), unwindOptions);
        ProgressBar progress("stacks", chosen.size(), "threads");
        for (uint64_t thread : chosen) {
            stacks.push_back(unwinder->unwind(thread));
            progress.advance(1);
        }
    }

    if (options.json) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const Stacks::ThreadStack& stack : stacks)
            list.push_back(describe(stack, python.threadsOn(stack.threadId)));
        writeJson(nlohmann::ordered_json { { "pid", options.pid }, { "taken", taken(*inspection, whySnapshot) },
            { "python", describe(python) }, { "threads", list } });
        return Success;
    }
    std::string text = takenLine(*inspection, whySnapshot) + pythonNotes(python);
    for (size_t i = 0; i < stacks.size(); ++i) {
        // Puts a blank line between threads, with none before the first or after the last.
        if (i)
            text += '\n';
        writeStack(text, stacks[i], python.threadsOn(stacks[i].threadId));
    }
    std::cout << text;
    return Success;
}

} // namespace Zor::Inspector
