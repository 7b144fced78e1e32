/*
 * Reports what one look at a process held and what it cost, as JSON or as aligned text. With
 * threadsAlone set, run() opens an Inspection of the threads only and hands it to
 * summarizeCapture(); otherwise it opens a full snapshot, adds up its regions through
 * SnapshotDetails and sets the pause beside the clone time. Both paths build their text in full
 * before writing it, so a failure on the way leaves no half summary on standard output. JSON times
 * are whole microseconds, cut down from nanoseconds or from the seconds that snapshotSeconds()
 * gives.
 */
#include "SnapshotCommand.h"

#include "FailureReport.h"
#include "Inspection.h"
#include "JsonOutput.h"
#include "HumanReadable.h"
#include "TargetText.h"

#include <details/SnapshotDetails.h>
#include <nlohmann/json.hpp>

#include <iostream>

namespace Zor::Inspector {

namespace {

// The kernel's name of the process: its main thread's, whose id is the pid.
std::string commandOf(Corpse::Snapshot& snapshot, pid_t pid)
{
    // Thread ids are unsigned 64-bit and pid_t is signed, so the pid is cast before the two are
    // compared.
    for (const Corpse::Thread& thread : snapshot.threads()) {
        if (thread.id() == static_cast<uint64_t>(pid))
            return thread.name();
    }
    // No thread has the pid as its id. The text output then leaves out the parenthesised name,
    // while JSON carries an empty string.
    return {};
}

// What a capture of the threads alone holds and cost: the pause, of which stopping every thread and copying the
// stacks (the maps read with them) are parts.
ExitStatus summarizeCapture(const Options& options, Inspection& inspection)
{
    const Corpse::ThreadCapture& capture = inspection.capture();
    std::string command;
    size_t cut = 0;
    for (const Corpse::ThreadCapture::CapturedThread& thread : capture.threads()) {
        if (thread.id == static_cast<uint64_t>(options.pid))
            command = thread.name;
        // The comparison adds 0 or 1, so this counts the threads with a non-empty cut text: "",
        // "x", "" gives 1.
        cut += !thread.cut.empty();
    }
    const size_t threadCount = capture.threads().size();
    if (options.json) {
        // Integer division drops what is below a microsecond: 1999 ns is written as 1.
        // captureMicroseconds starts from seconds instead, so 0.5 becomes 500000.
        writeJson(nlohmann::ordered_json { { "pid", options.pid }, { "command", command }, { "kind", "capture" },
            { "threads", threadCount }, { "capturedBytes", capture.capturedBytes() }, { "threadsCut", cut },
            { "pauseMicroseconds", capture.pauseNanoseconds() / 1000 },
            { "freezeMicroseconds", capture.freezeNanoseconds() / 1000 },
            { "copyMicroseconds", capture.captureNanoseconds() / 1000 },
            { "captureMicroseconds", static_cast<uint64_t>(inspection.snapshotSeconds() * 1e6) } });
        return Success;
    }
    // HumanReadable::duration takes seconds, so 400000 ns is passed as 0.0004.
    auto milliseconds = [](uint64_t nanoseconds) { return HumanReadable::duration(static_cast<double>(nanoseconds) / 1e9); };
    std::string text = "PID " + std::to_string(options.pid) + (command.empty() ? "" : " (" + TargetText::forTerminal(command) + ")") + ", its threads alone\n";
    text += "  threads        " + std::to_string(threadCount) + "\n";
    text += "  stacks         " + HumanReadable::byteCount(capture.capturedBytes()) + " copied, the vDSO's included"
        + (cut ? ", " + std::to_string(cut) + (cut == 1 ? " thread" : " threads") + " cut at a bound" : "") + "\n";
    text += "  paused for     " + milliseconds(capture.pauseNanoseconds()) + "\n";
    text += "  stopping       " + milliseconds(capture.freezeNanoseconds()) + " (until every thread was stopped)\n";
    text += "  copying        " + milliseconds(capture.captureNanoseconds()) + " (the maps read, the stacks copied)\n";
    text += "  capture took   " + HumanReadable::duration(inspection.snapshotSeconds()) + "\n";
    std::cout << text;
    return Success;
}

} // namespace

ExitStatus SnapshotCommand::run(const Options& options)
{
    if (options.threadsAlone) {
        auto inspection = Inspection::open(options, Inspection::Taking::ThreadsAlone);
        // A null inspection turns into Failure here, before it could be dereferenced.
        return inspection ? summarizeCapture(options, *inspection) : Failure;
    }
    auto inspection = Inspection::open(options);
    if (!inspection)
        return Failure;
    Corpse::Snapshot& snapshot = inspection->snapshot();

    const Corpse::SnapshotDetails details(snapshot);

    std::optional<uint64_t> pause = details.pauseNanoseconds();
    // This tests whether a pause was recorded, not its size: a pause of 0 ns passes. A missing
    // pause ends the command, whereas a missing clone time below is shown as 0.
    if (!pause) {
        return FailureReport::report(options, "Could not read how long PID " + std::to_string(options.pid) + " was paused");
    }
    const uint64_t pauseNanoseconds = *pause;
    // The clone made inside the process costs what its own fork() would: the floor the pause is read against.
    const uint64_t cloneNanoseconds = details.cloneNanoseconds().value_or(0);
    std::vector<Corpse::RegionDetails> regions = details.regions();
    uint64_t residentPages = 0;
    uint64_t dirtyPages = 0;
    uint64_t mappedBytes = 0;
    // Resident and dirty memory are summed in pages and become bytes only on output, while mapped
    // memory is summed in bytes from the start. With 4096-byte pages, 3 resident pages are shown
    // as 12288 bytes.
    for (const Corpse::RegionDetails& region : regions) {
        residentPages += region.residentPages;
        dirtyPages += region.dirtyPages;
        mappedBytes += region.size();
    }
    const uint64_t pageSize = Corpse::Memory::pageSize();
    const size_t threadCount = snapshot.threads().size();
    const std::string command = commandOf(snapshot, options.pid);
    const double pauseSeconds = static_cast<double>(pauseNanoseconds) / 1e9;

    if (options.json) {
        writeJson(nlohmann::ordered_json { { "pid", options.pid }, { "command", command }, { "snapshot", snapshot.id() },
            { "threads", threadCount }, { "regions", regions.size() }, { "mappedBytes", mappedBytes },
            { "residentBytes", residentPages * pageSize }, { "dirtyBytes", dirtyPages * pageSize },
            { "pauseMicroseconds", pauseNanoseconds / 1000 }, { "cloneMicroseconds", cloneNanoseconds / 1000 },
            { "snapshotMicroseconds", static_cast<uint64_t>(inspection->snapshotSeconds() * 1e6) } });
        return Success;
    }
    // The parentheses round the conditional are needed: + binds tighter than ?:, so without them
    // the whole left side would become part of the condition.
    std::string text = "PID " + std::to_string(options.pid) + (command.empty() ? "" : " (" + TargetText::forTerminal(command) + ")") + "\n";
    text += "  threads        " + std::to_string(threadCount) + "\n";
    text += "  regions        " + std::to_string(regions.size()) + ", " + HumanReadable::byteCount(mappedBytes) + " mapped\n";
    text += "  resident       " + HumanReadable::byteCount(residentPages * pageSize) + " (" + std::to_string(residentPages) + " pages)\n";
    text += "  dirty          " + HumanReadable::byteCount(dirtyPages * pageSize) + " (" + std::to_string(dirtyPages) + " pages)\n";
    text += "  paused for     " + HumanReadable::duration(pauseSeconds) + "\n";
    text += "  its fork()     " + HumanReadable::duration(static_cast<double>(cloneNanoseconds) / 1e9) + " (the clone made inside it)\n";
    text += "  snapshot took  " + HumanReadable::duration(inspection->snapshotSeconds()) + "\n";
    std::cout << text;
    return Success;
}

} // namespace Zor::Inspector
