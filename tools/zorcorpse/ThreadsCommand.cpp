/*
 * Takes one snapshot and turns each of its threads into a JSON object or a table row, then writes
 * the result in one go. Both forms draw on the same thread values, but a thread with no known
 * stack region shows null in JSON and "-" in the table. A snapshot without threads still prints
 * its empty list or heading, and the command then returns Failure.
 */
#include "ThreadsCommand.h"

#include "Inspection.h"
#include "JsonOutput.h"
#include "HumanReadable.h"
#include "TargetText.h"

#include "corpse/Thread.h"

#include <nlohmann/json.hpp>

#include <cinttypes>
#include <cstdio>
#include <iostream>

namespace Zor::Inspector {

namespace {

nlohmann::ordered_json describe(const Corpse::Thread& thread)
{
    // Stays null unless the thread has a stack, so that "stackRegion" is a member of every object.
    // The region is asked for only after hasStack() has said yes.
    nlohmann::ordered_json stack = nullptr;
    if (thread.hasStack()) {
        const Corpse::Region& region = thread.stackRegion();
        stack = { { "start", HumanReadable::address(region.base().value()) }, { "end", HumanReadable::address(region.end().value()) },
            { "size", region.size() }, { "pages", region.pageCount() }, { "residentPages", region.residentPageCount() },
            { "dirtyPages", region.dirtyPageCount() } };
    }
    nlohmann::ordered_json described { { "id", thread.id() } };
    // May add "nameHex" as well, which then follows "name" directly because ordered_json keeps the
    // order of insertion.
    TargetText::putJson(described, "name", thread.name());
    described["state"] = thread.runStateDescription();
    described["userTimeMicroseconds"] = thread.userTime();
    described["systemTimeMicroseconds"] = thread.systemTime();
    described["stackPointer"] = HumanReadable::address(thread.stackPointer().value());
    described["stackRegion"] = stack;
    return described;
}

std::string row(const Corpse::Thread& thread)
{
    std::string region = "-";
    std::string resident = "-";
    if (thread.hasStack()) {
        const Corpse::Region& stack = thread.stackRegion();
        region = HumanReadable::address(stack.base().value()) + "-" + HumanReadable::address(stack.end().value());
        resident = std::to_string(stack.residentPageCount()) + " of " + std::to_string(stack.pageCount()) + " pages";
    }
    // A longer row would be cut at 511 characters and lose its newline. A Linux thread name has at
    // most 15 bytes, so even with each one escaped as four characters it takes up only 60.
    char line[512];
    // The widths are minimums: a name that grows by escaping pushes its row's later columns to the
    // right. The c_str() pointers come from temporaries, which live until this call is over.
    std::snprintf(line, sizeof line, "%8" PRIu64 "  %-15s  %-15s %9s %9s  %-16s  %-31s  %s\n", thread.id(),
        TargetText::forTerminal(thread.name()).c_str(), thread.runStateDescription(), HumanReadable::cpuTime(thread.userTime()).c_str(),
        HumanReadable::cpuTime(thread.systemTime()).c_str(), HumanReadable::address(thread.stackPointer().value()).c_str(), region.c_str(),
        resident.c_str());
    return line;
}

} // namespace

ExitStatus ThreadsCommand::run(const Options& options)
{
    auto inspection = Inspection::open(options);
    if (!inspection)
        return Failure;
    const auto& threads = inspection->snapshot().threads();

    if (options.json) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const Corpse::Thread& thread : threads)
            list.push_back(describe(thread));
        writeJson(nlohmann::ordered_json { { "pid", options.pid }, { "threads", list } });
        return threads.size() ? Success : Failure;
    }
    std::string text = "PID " + std::to_string(options.pid) + ": " + std::to_string(threads.size())
        + (threads.size() == 1 ? " thread\n" : " threads\n");
    char heading[256];
    // These widths repeat those in row(), so a change to one format needs the same change in the
    // other.
    std::snprintf(heading, sizeof heading, "%8s  %-15s  %-15s %9s %9s  %-16s  %-31s  %s\n", "TID", "NAME", "STATE", "USER",
        "SYSTEM", "STACK POINTER", "STACK REGION", "RESIDENT");
    text += heading;
    for (const Corpse::Thread& thread : threads)
        text += row(thread);
    std::cout << text;
    return threads.size() ? Success : Failure;
}

} // namespace Zor::Inspector
