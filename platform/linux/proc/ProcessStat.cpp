#include "ProcessStat.h"

#include "ProcFiles.h"
#include "ProcText.h"

#include <cerrno>

namespace Zor::Linux {

std::optional<ProcessStat> ProcessStat::read(pid_t pid)
{
    std::optional<std::string> text = ProcFiles::read(ProcFiles::processPath(pid, "stat"), 4096);
    if (!text)
        return std::nullopt;
    return parse(*text);
}

std::optional<ProcessStat> ProcessStat::readTask(pid_t pid, pid_t tid)
{
    std::optional<std::string> text = ProcFiles::read(ProcFiles::taskPath(pid, tid, "stat"), 4096);
    if (!text)
        return std::nullopt;
    return parse(*text);
}

std::optional<ProcessStat> ProcessStat::parse(std::string_view text)
{
    // "pid (comm) S ..."; comm may hold spaces and parentheses, so it ends at the last ')'.
    size_t open = text.find('(');
    size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        errno = EINVAL;
        return std::nullopt;
    }
    ProcessStat stat;
    stat.name = std::string(text.substr(open + 1, close - open - 1));
    std::string_view rest = text.substr(close + 1);
    std::string_view fields[36];
    for (std::string_view& field : fields)
        field = ProcText::nextToken(rest);
    // From the state on: state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime stime cutime
    // cstime priority nice num_threads, and further on startstack and exit_signal.
    using ProcText::parseNumber;
    if (fields[0].size() != 1 || !parseNumber(fields[1], stat.parentPid) || !parseNumber(fields[2], stat.processGroup)
        || !parseNumber(fields[5], stat.terminalProcessGroup) || !parseNumber(fields[6], stat.flags)
        || !parseNumber(fields[11], stat.userTicks) || !parseNumber(fields[12], stat.systemTicks)
        || !parseNumber(fields[17], stat.threadCount)) {
        errno = EINVAL;
        return std::nullopt;
    }
    stat.state = fields[0][0];
    if (!parseNumber(fields[25], stat.startStack))
        stat.startStack = 0;
    if (!parseNumber(fields[35], stat.exitSignal))
        stat.exitSignal = -1;
    return stat;
}

} // namespace Zor::Linux
