/*
 * Turns the single line of /proc/PID/stat into a ProcessStat. read() fetches the text and hands it
 * to parse(), which finds the command by its parentheses and then walks one cursor through the
 * state letter and six numbers.
 */
#include "ProcessStat.h"

#include "ProcFile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace Zor::Mach {

std::optional<ProcessStat> ProcessStat::read(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    auto line = ProcFile::read(path, 4096);
    if (!line)
        return std::nullopt;
    return parse(*line);
}

std::optional<ProcessStat> ProcessStat::parse(const std::string& line)
{
    // The command sits between the first "(" and the last ")": it may itself hold parentheses and spaces.
    size_t open = line.find('(');
    size_t close = line.rfind(')');
    // The state letter is read at close + 2, so that index must still lie inside the line. In "7
    // (a) b) S 1" the parentheses are at 2 and 7: the command is "a) b" and the state is at 9.
    if (open == std::string::npos || close == std::string::npos || close < open || close + 2 >= line.size()) {
        errno = EINVAL;
        return std::nullopt;
    }
    ProcessStat stat;
    stat.command = line.substr(open + 1, close - open - 1);
    const char* cursor = line.c_str() + close + 2;
    stat.state = *cursor++;
    long fields[6] {}; // ppid pgrp session tty_nr tpgid flags
    for (long& field : fields) {
        char* end = nullptr;
        // strtol reports overflow through errno but does not clear it on success, hence the reset
        // before each field.
        errno = 0;
        field = std::strtol(cursor, &end, 10);
        if (end == cursor || errno != 0) {
            errno = EINVAL;
            return std::nullopt;
        }
        cursor = end;
    }
    stat.parentPid = static_cast<pid_t>(fields[0]);
    stat.processGroup = static_cast<pid_t>(fields[1]);
    stat.terminalProcessGroup = static_cast<pid_t>(fields[4]);
    stat.flags = static_cast<unsigned>(fields[5]);
    return stat;
}

} // namespace Zor::Mach
