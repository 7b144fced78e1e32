#include "FailureReport.h"

#include "JsonOutput.h"
#include "TargetText.h"

#include "corpse/Error.h"

#include <iostream>

namespace Zor::Inspector {

namespace {

nlohmann::ordered_json failureMembers(const std::string& error, const std::optional<std::string>& reason)
{
    nlohmann::ordered_json members;
    TargetText::putJson(members, "error", error);
    if (reason)
        TargetText::putJson(members, "reason", *reason);
    else
        members["reason"] = nullptr;
    return members;
}

void writeLines(const std::string& error, const std::optional<std::string>& reason)
{
    // Either may quote what the target chose: a thread's name, a file's path.
    Corpse::Error::report("%s", TargetText::forTerminal(error).c_str());
    if (reason)
        Corpse::Error::report("%s", TargetText::forTerminal(*reason).c_str());
}

} // namespace

ExitStatus FailureReport::report(const Options& options, const std::string& error, const std::optional<std::string>& reason)
{
    writeLines(error, reason);
    if (options.json) {
        nlohmann::ordered_json document = failureMembers(error, reason);
        document["pid"] = options.pid;
        std::cout.flush();
        writeJson(document);
    }
    return Failure;
}

ExitStatus FailureReport::reportClosing(const Options& options, const std::string& error, const std::optional<std::string>& reason)
{
    std::cout.flush();
    writeLines(error, reason);
    if (options.json) {
        // The members as writeJson lays them out in an object of their own, without its braces.
        const std::string object = jsonText(failureMembers(error, reason));
        std::cout << ",\n" << object.substr(2, object.size() - 4) << "\n}\n";
        std::cout.flush();
    }
    return Failure;
}

} // namespace Zor::Inspector
