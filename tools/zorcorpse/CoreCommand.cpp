#include "CoreCommand.h"

#include "CoreContents.h"
#include "CoreFileWriter.h"
#include "FailureReport.h"
#include "Inspection.h"
#include "JsonOutput.h"
#include "OutputFile.h"
#include "TerminationSignals.h"
#include "HumanReadable.h"

#include "corpse/Error.h"

#include <details/CorpsePageMap.h>

#include <nlohmann/json.hpp>

#include <iostream>

namespace Zor::Inspector {

ExitStatus CoreCommand::run(const Options& options)
{
    // Held first, so that the file goes before they come through: a signal midway removes the partial file.
    TerminationSignals signals;
    // The file is claimed next: a name that is taken costs the target no pause.
    std::string error;
    auto file = OutputFile::create(options.outputPath, { .replace = options.force, .sync = options.sync }, error);
    if (!file) {
        return FailureReport::report(options, error);
    }
    auto inspection = Inspection::open(options);
    if (!inspection)
        return Failure;
    auto contents = CoreContents::gather(inspection->snapshot(), error);
    if (!contents) {
        return FailureReport::report(options, "Cannot write a core file of PID " + std::to_string(options.pid) + ": " + error);
    }
    // The command line may hold secrets (passwords, tokens): only the program's name, unless asked.
    if (!options.withArguments)
        contents->process.arguments = contents->process.command;
    // With --sync the disk takes the file while it is written, and then while the corpse goes: the corpse's teardown
    // and its reaping overlap the writing out of the file's tail, and the fsync that commits the file waits only for
    // what is left. Releasing the corpse waits until nothing of ours is left in the target or beside it.
    CoreFileSummary summary;
    {
        Corpse::CorpsePageMap pageMap(inspection->snapshot());
        CoreFileWriter writer(*contents, inspection->snapshot().memory(), pageMap, [&signals] { return signals.arrived(); });
        if (!writer.write(*file, error))
            return FailureReport::report(options, "Cannot write " + options.outputPath + ": " + error);
        summary = writer.summary();
    }
    const std::string unreadable = std::to_string(summary.unreadablePages) + (summary.unreadablePages == 1 ? " page" : " pages")
        + " of PID " + std::to_string(options.pid) + " could not be read, the first at "
        + HumanReadable::address(summary.firstUnreadable);
    // Zeros where the process held memory would mislead whoever reads the core: only when asked for.
    if (summary.unreadablePages && !options.zeroUnreadable) {
        return FailureReport::report(options,
            "Cannot write " + options.outputPath + ": " + unreadable + " (give --zero-unreadable to write them as zeros)");
    }
    file->finishWriting();
    inspection.reset();
    if (signals.arrived() || !file->commit(error)) {
        if (error.empty())
            error = "stopped by a signal";
        return FailureReport::report(options, "Cannot write " + options.outputPath + ": " + error);
    }

    if (summary.unreadablePages)
        Corpse::Error::report("%s: they are zeros in %s", unreadable.c_str(), options.outputPath.c_str());
    if (options.json) {
        writeJson(nlohmann::ordered_json { { "pid", options.pid }, { "file", options.outputPath },
            { "threads", contents->threads.size() }, { "regions", contents->regions.size() },
            { "regionsWithMemory", summary.regionsWithMemory }, { "memoryBytes", summary.memoryBytes },
            { "unreadablePages", summary.unreadablePages }, { "bytes", summary.bytes } });
        return Success;
    }
    std::cout << "Wrote " << options.outputPath << ": core of PID " << options.pid << ", " << contents->threads.size()
              << (contents->threads.size() == 1 ? " thread, " : " threads, ") << summary.regionsWithMemory << " of " << contents->regions.size()
              << " regions with memory, " << HumanReadable::byteCount(summary.bytes) << "\n";
    return Success;
}

} // namespace Zor::Inspector
