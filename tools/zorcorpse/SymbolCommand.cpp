/*
 * Looks up every name from the command line in one snapshot and builds the answers both as JSON
 * and as text, of which one gets printed. A name that is not found does not stop the others, but
 * it makes the command end with Failure.
 */
#include "SymbolCommand.h"

#include "Inspection.h"
#include "JsonOutput.h"
#include "HumanReadable.h"

#include "corpse/Error.h"

#include <nlohmann/json.hpp>

#include <iostream>

namespace Zor::Inspector {

ExitStatus SymbolCommand::run(const Options& options)
{
    auto inspection = Inspection::open(options);
    if (!inspection)
        return Failure;

    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    std::string text;
    size_t missing = 0;
    for (const std::string& name : options.names) {
        Corpse::Address address = inspection->snapshot().symbol(name.c_str());
        if (!address)
            ++missing;
        list.push_back({ { "name", name }, { "found", static_cast<bool>(address) },
            { "address", address ? nlohmann::ordered_json(HumanReadable::address(address.value())) : nlohmann::ordered_json(nullptr) } });
        text += name + "  " + (address ? HumanReadable::address(address.value()) : std::string("not found")) + "\n";
    }

    if (options.json)
        writeJson(nlohmann::ordered_json { { "pid", options.pid }, { "symbols", list } });
    else
        std::cout << text;
    if (!missing)
        return Success;
    // Pushes the results out before the message about missing names is reported, so that they do
    // not linger in the stream's buffer behind it.
    std::cout.flush();
    Corpse::Error::report("%zu of %zu names not found in PID %d", missing, options.names.size(), options.pid);
    return Failure;
}

} // namespace Zor::Inspector
