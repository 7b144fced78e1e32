/*
 * Reads the status file of a process, a thread or the caller itself and fills a ProcessStatus from
 * its "Key:" lines. The three readers differ only in the path they give to readAt, which limits
 * the size and passes the text to parse. Fields are picked by key, so the order of lines does not
 * matter and unknown keys are passed over.
 */
#include "ProcessStatus.h"

#include "ProcFiles.h"
#include "ProcText.h"

#include <cerrno>
#include <string>

namespace Zor::Linux {

namespace {

constexpr size_t maximumStatusBytes = 1 << 16;

std::optional<ProcessStatus> readAt(const std::string& path)
{
    std::optional<std::string> text = ProcFiles::read(path, maximumStatusBytes);
    if (!text)
        return std::nullopt;
    return ProcessStatus::parse(*text);
}

// Stops at the first token that is not a decimal number, which includes the empty token at the
// end: "1000 1000 0" gives three numbers, a blank value an empty vector.
std::vector<uint64_t> numbers(std::string_view value)
{
    std::vector<uint64_t> result;
    uint64_t number = 0;
    for (std::string_view token = ProcText::nextToken(value); ProcText::parseNumber(token, number);
         token = ProcText::nextToken(value))
        result.push_back(number);
    return result;
}

} // namespace

std::optional<ProcessStatus> ProcessStatus::read(pid_t pid)
{
    return readAt(ProcFiles::processPath(pid, "status"));
}

std::optional<ProcessStatus> ProcessStatus::readTask(pid_t pid, pid_t tid)
{
    return readAt(ProcFiles::taskPath(pid, tid, "status"));
}

std::optional<ProcessStatus> ProcessStatus::readOwn()
{
    return readAt("/proc/self/status");
}

std::optional<ProcessStatus> ProcessStatus::parse(std::string_view text)
{
    using ProcText::parseNumber;
    ProcessStatus status;
    // Tgid is the one field that must be present and parse; another key that is missing leaves its
    // field as initialised.
    bool sawTgid = false;
    ProcText::forEachField(text, [&](std::string_view key, std::string_view whole) {
        // nextToken shortens rest, so whole stays intact for the keys that hold a list.
        std::string_view rest = whole;
        std::string_view value = ProcText::nextToken(rest);
        // Capability masks are parsed into this first, so text that does not parse leaves the
        // status field untouched.
        uint64_t mask = 0;
        if (key == "Tgid")
            sawTgid = parseNumber(value, status.tgid);
        else if (key == "PPid")
            parseNumber(value, status.parentPid);
        else if (key == "TracerPid")
            parseNumber(value, status.tracerPid);
        else if (key == "Seccomp")
            parseNumber(value, status.seccompMode);
        else if (key == "SigPnd")
            parseNumber(value, status.pendingSignals, 16);
        else if (key == "ShdPnd")
            parseNumber(value, status.sharedPendingSignals, 16);
        else if (key == "SigBlk")
            parseNumber(value, status.blockedSignals, 16);
        else if (key == "SigCgt")
            parseNumber(value, status.caughtSignals, 16);
        else if (key == "NSpid")
            status.namespacePids = numbers(whole);
        else if (key == "Uid")
            status.uids = numbers(whole);
        else if (key == "Gid")
            status.gids = numbers(whole);
        else if (key == "Groups")
            status.groups = numbers(whole);
        else if (key == "CapEff" && parseNumber(value, mask, 16))
            status.effectiveCapabilities = mask;
        else if (key == "CapPrm" && parseNumber(value, mask, 16))
            status.permittedCapabilities = mask;
        else if (key == "x86_Thread_features")
            status.shadowStack = (" " + std::string(whole) + " ").find(" shstk ") != std::string::npos;
    });
    if (!sawTgid) {
        errno = EINVAL;
        return std::nullopt;
    }
    return status;
}

} // namespace Zor::Linux
