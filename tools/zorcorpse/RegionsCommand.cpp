#include "RegionsCommand.h"

#include "Inspection.h"
#include "JsonOutput.h"
#include "HumanReadable.h"

#include "corpse/Error.h"

#include <details/SnapshotDetails.h>
#include <nlohmann/json.hpp>

#include <cinttypes>
#include <cstdio>
#include <iostream>

namespace Zor::Inspector {

namespace {

nlohmann::ordered_json describe(const Corpse::RegionDetails& region)
{
    return { { "start", HumanReadable::address(region.start) }, { "end", HumanReadable::address(region.end) }, { "size", region.size() },
        { "protection", region.protectionText() }, { "residentPages", region.residentPages },
        { "dirtyPages", region.dirtyPages }, { "dontDump", region.dontDump },
        { "file", region.fileBacked ? nlohmann::ordered_json(region.path) : nlohmann::ordered_json(nullptr) },
        { "fileOffset", HumanReadable::address(region.fileOffset) },
        { "name", region.path.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(region.path) } };
}

std::string row(const Corpse::RegionDetails& region)
{
    char line[256];
    std::snprintf(line, sizeof line, "%016" PRIx64 "-%016" PRIx64 " %10s  %s %9" PRIu64 " %9" PRIu64 "%s  ", region.start,
        region.end, HumanReadable::byteCount(region.size()).c_str(), region.protectionText().c_str(), region.residentPages,
        region.dirtyPages, region.dontDump ? " nodump" : "       ");
    return line + region.path + "\n";
}

} // namespace

ExitStatus RegionsCommand::run(const Options& options)
{
    auto inspection = Inspection::open(options.pid);
    if (!inspection)
        return Failure;
    const Corpse::SnapshotDetails details(inspection->snapshot());

    std::vector<Corpse::RegionDetails> regions;
    if (options.address) {
        auto holder = details.regionHolding(*options.address);
        if (!holder) {
            Corpse::Error::report("No region of PID %d holds %s", options.pid, HumanReadable::address(*options.address).c_str());
            return Failure;
        }
        regions.push_back(std::move(*holder));
    } else
        regions = details.regions();
    if (regions.empty()) {
        Corpse::Error::report("Could not read the regions of PID %d", options.pid);
        return Failure;
    }

    if (options.json) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const Corpse::RegionDetails& region : regions)
            list.push_back(describe(region));
        nlohmann::ordered_json document { { "pid", options.pid } };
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
