#include "FailureReport.h"

#include "JsonOutput.h"
#include "TargetText.h"

#include "corpse/Error.h"

#include <iostream>

namespace Zor::Inspector {

namespace {

void writeJsonOf(const Options& options, const std::string& error, const std::optional<std::string>& reason)
{
    if (!options.json)
        return;
    nlohmann::ordered_json document;
    TargetText::putJson(document, "error", error);
    if (reason)
        TargetText::putJson(document, "reason", *reason);
    else
        document["reason"] = nullptr;
    document["pid"] = options.pid;
    std::cout.flush();
    writeJson(document);
}

} // namespace

ExitStatus FailureReport::report(const Options& options, const std::string& error, const std::optional<std::string>& reason,
    Written written)
{
    // Either may quote what the target chose: a thread's name, a file's path.
    if (written == Written::Nothing)
        Corpse::Error::report("%s", TargetText::forTerminal(error).c_str());
    if (reason && written != Written::ErrorAndReason)
        Corpse::Error::report("%s", TargetText::forTerminal(*reason).c_str());
    writeJsonOf(options, error, reason);
    return Failure;
}

} // namespace Zor::Inspector
