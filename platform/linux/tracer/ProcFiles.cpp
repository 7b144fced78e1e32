/*
 * Loads the text of /proc files and turns it into plain records in two separate steps: the readers
 * fill a caller's string, and the parsers work on whatever text they are handed, with no system
 * call of their own. Parsing consumes a string_view from the front, one token per call, so the
 * order of the nextToken calls decides which field is which. A mapping line is accepted whole or
 * not at all, for both parseSmaps and findMapping. Names and paths are copied into the results,
 * which can therefore outlive the text they came from.
 */
#include "ProcFiles.h"

#include "UniqueFd.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/auxv.h>

namespace Zor::Linux {

namespace {

// Moves text past the token it returns but leaves the separator behind: "r-xp 0000" gives "r-xp"
// and leaves " 0000". An empty token means the text ran out, which is how callers notice a missing
// field or the end of a list.
std::string_view nextToken(std::string_view& text)
{
    size_t start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        text = {};
        return {};
    }
    size_t end = text.find_first_of(" \t", start);
    std::string_view token = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    text = end == std::string_view::npos ? std::string_view {} : text.substr(end);
    return token;
}

// The number must use up the whole text, so an empty token or "12kB" fails. After a failure value
// may already hold the leading digits, so it is not to be used then.
template<typename Number>
bool parseNumber(std::string_view text, Number& value, int base = 10)
{
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc() && end == text.data() + text.size();
}

// An empty range such as 1000-1000 passes and a reversed one does not, so end - start cannot wrap
// for a caller.
bool parseRange(std::string_view token, uint64_t& start, uint64_t& end)
{
    size_t dash = token.find('-');
    return dash != std::string_view::npos && parseNumber(token.substr(0, dash), start, 16)
        && parseNumber(token.substr(dash + 1), end, 16) && start <= end;
}

// "start-end perms offset major:minor inode [path]", as maps and smaps write a mapping's first line.
std::optional<CorpseVma> parseMappingLine(std::string_view line)
{
    CorpseVma vma;
    std::string_view rest = line;
    std::string_view range = nextToken(rest);
    std::string_view perms = nextToken(rest);
    std::string_view offset = nextToken(rest);
    std::string_view device = nextToken(rest);
    std::string_view inode = nextToken(rest);
    size_t colon = device.find(':');
    // Addresses, offset and device numbers are hexadecimal but the inode is decimal: device fd:01
    // gives major 253 and minor 1. The length test on perms also guards the indexing of its four
    // characters below.
    if (!parseRange(range, vma.start, vma.end) || perms.size() != 4 || !parseNumber(offset, vma.fileOffset, 16)
        || colon == std::string_view::npos || !parseNumber(device.substr(0, colon), vma.deviceMajor, 16)
        || !parseNumber(device.substr(colon + 1), vma.deviceMinor, 16) || !parseNumber(inode, vma.inode))
        return std::nullopt;
    vma.readable = perms[0] == 'r';
    vma.writable = perms[1] == 'w';
    vma.executable = perms[2] == 'x';
    vma.shared = perms[3] == 's';
    // The path is the rest of the line, not a token, so spaces inside it survive.
    size_t pathStart = rest.find_first_not_of(" \t");
    if (pathStart != std::string_view::npos)
        vma.path = std::string(rest.substr(pathStart));
    return vma;
}

bool hasFlag(std::string_view flags, std::string_view wanted)
{
    for (std::string_view token = nextToken(flags); !token.empty(); token = nextToken(flags)) {
        if (token == wanted)
            return true;
    }
    return false;
}

template<typename Visit>
void forEachLine(std::string_view text, Visit visit)
{
    // A final newline adds no empty line: "a\n" visits "a" alone, while "a\n\nb" visits "a", an
    // empty line and "b". The visitor has no way to stop the walk early.
    while (!text.empty()) {
        size_t end = text.find('\n');
        visit(text.substr(0, end));
        if (end == std::string_view::npos)
            break;
        text = text.substr(end + 1);
    }
}

} // namespace

bool ProcFiles::read(const std::string& path, std::string& text)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return fd.valid() && readFrom(fd.get(), text);
}

bool ProcFiles::readFrom(int fd, std::string& text)
{
    text.clear();
    char buffer[16384];
    // The explicit offset leaves the descriptor's own position alone, so one kept open can be read
    // again from the start. Files under /proc report no useful size, hence the loop until a read
    // returns nothing. On an error text keeps what was read so far.
    for (off_t offset = 0;;) {
        ssize_t got = ::pread(fd, buffer, sizeof buffer, offset);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (got == 0)
            return true;
        text.append(buffer, size_t(got));
        offset += got;
    }
}

std::optional<std::vector<pid_t>> ProcFiles::tasks(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/task";
    DIR* directory = ::opendir(path.c_str());
    if (!directory)
        return std::nullopt;
    std::vector<pid_t> tids;
    // readdir returns null both at the end and on an error; errno cleared beforehand tells the two
    // apart.
    errno = 0;
    while (dirent* entry = ::readdir(directory)) {
        pid_t tid = 0;
        // The entries "." and ".." are not numbers and drop out here.
        if (parseNumber(std::string_view(entry->d_name), tid))
            tids.push_back(tid);
    }
    // Kept aside because closedir may overwrite errno.
    int readError = errno;
    ::closedir(directory);
    if (readError) {
        errno = readError;
        return std::nullopt;
    }
    // A process whose every thread has gone lists nothing, and is gone for our purposes.
    if (tids.empty()) {
        errno = ESRCH;
        return std::nullopt;
    }
    return tids;
}

std::optional<TaskStat> ProcFiles::parseStat(std::string_view text)
{
    // "tid (comm) S ..."; comm may hold spaces and parentheses, so it ends at the last ')'.
    size_t open = text.find('(');
    size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return std::nullopt;
    TaskStat stat;
    // For "7 (a) b) R 1" the name is "a) b" and the fields start at "R".
    stat.name = std::string(text.substr(open + 1, close - open - 1));
    std::string_view rest = text.substr(close + 1);
    // A line cut short leaves empty tokens at the end, and the number checks below then refuse it.
    std::string_view fields[13];
    for (std::string_view& field : fields)
        field = nextToken(rest);
    // Fields from the state on: state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime.
    if (fields[0].size() != 1 || !parseNumber(fields[11], stat.userTicks) || !parseNumber(fields[12], stat.systemTicks))
        return std::nullopt;
    stat.state = fields[0][0];
    return stat;
}

std::optional<TaskStatus> ProcFiles::parseStatus(std::string_view text)
{
    TaskStatus status;
    // Tgid is the one line that must be there and parse. The other fields keep their defaults when
    // their line is absent, so seccompMode stays -1 without a Seccomp line.
    bool sawTgid = false;
    forEachLine(text, [&](std::string_view line) {
        size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            return;
        std::string_view key = line.substr(0, colon);
        std::string_view rest = line.substr(colon + 1);
        std::string_view value = nextToken(rest);
        if (key == "Tgid")
            sawTgid = parseNumber(value, status.tgid);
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
    });
    if (!sawTgid)
        return std::nullopt;
    return status;
}

std::vector<CorpseVma> ProcFiles::parseSmaps(std::string_view text)
{
    std::vector<CorpseVma> vmas;
    forEachLine(text, [&](std::string_view line) {
        if (line.empty())
            return;
        std::string_view rest = line;
        std::string_view first = nextToken(rest);
        // An attribute line starts with a key such as "Rss:", while a mapping line starts with
        // "start-end", which ends in a hex digit; the colon tells them apart. VmFlags follows the
        // mapping it describes, so it applies to the last one added.
        if (first.back() == ':') {
            if (first == "VmFlags:" && !vmas.empty())
                vmas.back().dontDump = hasFlag(rest, "dd");
            return;
        }
        if (std::optional<CorpseVma> vma = parseMappingLine(line))
            vmas.push_back(std::move(*vma));
    });
    return vmas;
}

std::optional<AddressRange> ProcFiles::findMapping(std::string_view mapsText, std::string_view name)
{
    std::optional<AddressRange> found;
    forEachLine(mapsText, [&](std::string_view line) {
        std::optional<CorpseVma> vma = parseMappingLine(line);
        // The test on found keeps the first of several mappings with the same name, since the walk
        // goes on to the end of the text.
        if (!found && vma && vma->path == name)
            found = AddressRange { vma->start, vma->end };
    });
    return found;
}

std::vector<uint64_t> ProcFiles::parseAuxv(std::string_view bytes)
{
    std::vector<uint64_t> words;
    // Each entry is a type and a value of 8 bytes each; a partial entry at the end is ignored.
    for (size_t offset = 0; offset + 16 <= bytes.size(); offset += 16) {
        uint64_t pair[2];
        // Copied out because the bytes of a string_view need not be aligned for a uint64_t.
        std::memcpy(pair, bytes.data() + offset, sizeof pair);
        words.push_back(pair[0]);
        words.push_back(pair[1]);
        if (pair[0] == AT_NULL)
            break;
    }
    return words;
}

std::string ProcFiles::taskPath(pid_t pid, pid_t tid, const char* file)
{
    return "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/" + file;
}

} // namespace Zor::Linux
