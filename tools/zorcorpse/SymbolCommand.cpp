/*
 * Looks up each name asked for in one snapshot and prints its address or why it has none. run()
 * passes each answer to Unanswered::count() and to jsonOf() or textOf(), writes the whole result,
 * and then reports a summary if some names got no address. The exit status is Success only when
 * every name has an address, though the answers are printed in both cases.
 */
#include "SymbolCommand.h"

#include "HumanReadable.h"
#include "Inspection.h"
#include "JsonOutput.h"
#include "TargetText.h"

#include "corpse/Error.h"

#include <nlohmann/json.hpp>

#include <iostream>
#include <string>

namespace Zor::Inspector {

namespace {

using Kind = Corpse::SymbolAnswer::Kind;

// JSON gives these two texts as they are, while textOf() puts "defined as an " or "defined as " in
// front, so each must begin with a noun that reads well after those words.
constexpr const char* indirectFunctionReason = "indirect function: its address is not known without running its resolver";
constexpr const char* threadLocalReason = "thread-local data: each thread has its own address";

// How many names of each kind found no address, for the one line that sums them up.
struct Unanswered {
    size_t absent { 0 };
    size_t gaveUp { 0 };
    size_t indirect { 0 };
    size_t threadLocal { 0 };

    size_t total() const { return absent + gaveUp + indirect + threadLocal; }
    // Each comparison adds 0 or 1, and Found adds to none of the counters. A new kind without an
    // address needs a line here and a place in total(), or run() would treat it as answered and
    // return Success.
    void count(Kind kind)
    {
        absent += kind == Kind::Absent;
        gaveUp += kind == Kind::GaveUp;
        indirect += kind == Kind::IndirectFunction;
        threadLocal += kind == Kind::ThreadLocal;
    }
};

// Uses image as given: jsonOf() passes the raw path, textOf() one already put through
// TargetText::forTerminal().
std::string gaveUpReason(const std::string& image, uint64_t pages)
{
    return "gave up in " + image + " after " + std::to_string(pages) + (pages == 1 ? " page" : " pages");
}

// found is true for a name that is defined, address or not; null when the look-up could not tell.
nlohmann::ordered_json jsonOf(const std::string& name, const Corpse::SymbolAnswer& answer)
{
    nlohmann::ordered_json entry { { "name", name } };
    switch (answer.kind) {
    case Kind::Found:
        entry["found"] = true;
        // value() relies on a Found answer carrying an address; the other kinds do not read it.
        entry["address"] = HumanReadable::address(answer.address.value());
        return entry;
    case Kind::Absent:
        entry["found"] = false;
        entry["address"] = nullptr;
        return entry;
    case Kind::IndirectFunction:
    case Kind::ThreadLocal:
        entry["found"] = true;
        entry["address"] = nullptr;
        entry["reason"] = answer.kind == Kind::IndirectFunction ? indirectFunctionReason : threadLocalReason;
        return entry;
    case Kind::GaveUp:
        entry["found"] = nullptr;
        entry["address"] = nullptr;
        entry["reason"] = gaveUpReason(answer.image, answer.pages);
        // The target chose the path: imageHex holds its bytes when they are not UTF-8.
        TargetText::putJson(entry, "image", answer.image);
        entry["pages"] = answer.pages;
        return entry;
    }
    // Reached only for a kind outside the cases above; the entry then holds the name alone.
    return entry;
}

std::string textOf(const Corpse::SymbolAnswer& answer)
{
    switch (answer.kind) {
    case Kind::Found:
        return HumanReadable::address(answer.address.value());
    case Kind::Absent:
        return "not found";
    case Kind::IndirectFunction:
        return std::string("defined as an ") + indirectFunctionReason;
    case Kind::ThreadLocal:
        return std::string("defined as ") + threadLocalReason;
    case Kind::GaveUp:
        return "unknown (" + gaveUpReason(TargetText::forTerminal(answer.image), answer.pages) + ")";
    }
    return "";
}

void reportUnanswered(const Unanswered& unanswered, size_t asked, pid_t pid)
{
    // The total equals the absent count only if the other three are 0, and then the shorter
    // message says it all: "2 of 5 names not found in PID 42".
    if (unanswered.total() == unanswered.absent) {
        Corpse::Error::report("%zu of %zu names not found in PID %d", unanswered.absent, asked, pid);
        return;
    }
    std::string parts;
    // Leaves out kinds with a count of 0 and puts commas only between parts. One absent name and
    // two indirect functions give "1 not found, 2 indirect functions", after a total of 3.
    auto add = [&](size_t count, const char* what) {
        if (count)
            parts += (parts.empty() ? "" : ", ") + std::to_string(count) + " " + what;
    };
    add(unanswered.absent, "not found");
    add(unanswered.gaveUp, "unknown");
    add(unanswered.indirect, unanswered.indirect == 1 ? "indirect function" : "indirect functions");
    add(unanswered.threadLocal, "thread-local");
    Corpse::Error::report("%zu of %zu names have no address in PID %d: %s", unanswered.total(), asked, pid, parts.c_str());
}

} // namespace

ExitStatus SymbolCommand::run(const Options& options)
{
    auto inspection = Inspection::open(options);
    if (!inspection)
        return Failure;

    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    std::string text;
    Unanswered unanswered;
    // All names are answered from the same snapshot, so their addresses belong to one moment of
    // the process. A name given twice is looked up, printed and counted twice.
    for (const std::string& name : options.names) {
        Corpse::SymbolAnswer answer = inspection->snapshot().symbolAnswer(name.c_str());
        unanswered.count(answer.kind);
        if (options.json)
            list.push_back(jsonOf(name, answer));
        else
            text += name + "  " + textOf(answer) + "\n";
    }

    if (options.json)
        writeJson(nlohmann::ordered_json { { "pid", options.pid }, { "symbols", list } });
    else
        std::cout << text;
    if (!unanswered.total())
        return Success;
    // Flushed so that the answers come out ahead of the summary, even if the report goes to
    // another stream.
    std::cout.flush();
    reportUnanswered(unanswered, options.names.size(), options.pid);
    return Failure;
}

} // namespace Zor::Inspector
