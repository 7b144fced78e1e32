/*
 * Takes a snapshot of the process and lists its regions, either the one holding a given address or
 * the whole map. Both choices fill the same vector, so the output code below does not care which
 * was asked for. describe() turns a region into a JSON object and row() turns it into a line of
 * the table, whose columns must match the heading printed by run().
 */
#include "RegionsCommand.h"

#include "FailureReport.h"
#include "Inspection.h"
#include "JsonOutput.h"
#include "HumanReadable.h"
#include "TargetText.h"

#include <details/SnapshotDetails.h>
#include <nlohmann/json.hpp>

#include <cinttypes>
#include <cstdio>
#include <iostream>

namespace Zor::Inspector {

namespace {

nlohmann::ordered_json describe(const Corpse::RegionDetails& region)
{
    nlohmann::ordered_json described { { "start", HumanReadable::address(region.start) },
        { "end", HumanReadable::address(region.end) }, { "size", region.size() }, { "protection", region.protectionText() },
        { "residentPages", region.residentPages }, { "dirtyPages", region.dirtyPages }, { "dontDump", region.dontDump } };
    // A region such as "[heap]" has a path but no file behind it: "file" is then null while "name"
    // still carries the text.
    if (region.fileBacked)
        TargetText::putJson(described, "file", region.path);
    else
        described["file"] = nullptr;
    described["fileDeleted"] = region.fileDeleted;
    described["fileOffset"] = HumanReadable::address(region.fileOffset);
    if (region.path.empty())
        described["name"] = nullptr;
    else
        TargetText::putJson(described, "name", region.path);
    return described;
}

// The path is added outside the fixed buffer, so a long one is not cut; what goes through the
// buffer is a few short columns.
std::string row(const Corpse::RegionDetails& region)
{
    char line[256];
    // The two addresses and the dash take 16 + 1 + 16 = 33 places, the width of RANGE in the
    // heading, and " nodump" takes the same seven as the blanks that stand in for it.
    std::snprintf(line, sizeof line, "%016" PRIx64 "-%016" PRIx64 " %10s  %s %9" PRIu64 " %9" PRIu64 "%s  ", region.start,
        region.end, HumanReadable::byteCount(region.size()).c_str(), region.protectionText().c_str(), region.residentPages,
        region.dirtyPages, region.dontDump ? " nodump" : "       ");
    return line + TargetText::forTerminal(region.path) + (region.fileDeleted ? " (deleted)\n" : "\n");
}

} // namespace

ExitStatus RegionsCommand::run(const Options& options)
{
    auto inspection = Inspection::open(options);
    if (!inspection)
        return Failure;
    const Corpse::SnapshotDetails details(inspection->snapshot());

    std::vector<Corpse::RegionDetails> regions;
    if (options.address) {
        auto holder = details.regionHolding(*options.address);
        if (!holder) {
            return FailureReport::report(options,
                "No region of PID " + std::to_string(options.pid) + " holds " + HumanReadable::address(*options.address));
        }
        regions.push_back(std::move(*holder));
    } else
        regions = details.regions();
    // Only the whole listing can come out empty here, since a lookup by address has returned
    // already or added its region; an empty map is reported as a failed read.
    if (regions.empty()) {
        return FailureReport::report(options, "Could not read the regions of PID " + std::to_string(options.pid));
    }

    if (options.json) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const Corpse::RegionDetails& region : regions)
            list.push_back(describe(region));
        nlohmann::ordered_json document { { "pid", options.pid } };
        // The key is there only when an address was asked for, so a reader can tell a lookup from
        // a full listing.
        if (options.address)
            document["address"] = HumanReadable::address(*options.address);
        document["regions"] = list;
        writeJson(document);
        return Success;
    }
    char heading[256];
    std::snprintf(heading, sizeof heading, "%-33s %10s  %-4s %9s %9s%s  %s\n", "RANGE", "SIZE", "PROT", "RESIDENT", "DIRTY",
        "       ", "FILE");
    std::string text = heading;
    for (const Corpse::RegionDetails& region : regions)
        text += row(region);
    std::cout << text;
    return Success;
}

} // namespace Zor::Inspector
