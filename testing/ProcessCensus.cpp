/*
 * Reads processes' state from the text files and folders of procfs. Two small readers, one for
 * folder entries and one for file contents, feed everything else: the census and its comparison,
 * the searches by argument, tracer or zombie state, and the waits that poll thread states. What
 * cannot be opened reads as empty, so a process that has gone mostly gives empty results rather
 * than an error.
 */
#include "ProcessCensus.h"

#include <algorithm>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace Zor::Linux::Testing {

namespace {

std::vector<std::string> entries(const std::string& directory)
{
    std::vector<std::string> names;
    if (DIR* listing = ::opendir(directory.c_str())) {
        while (dirent* entry = ::readdir(listing)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(listing);
    }
    return names;
}

// Reads to the end of the stream rather than by file size, since procfs files report a size of
// zero.
std::string contents(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

bool isNumber(const std::string& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

// The parts are read one after another, so a process that is changing meanwhile can give a mixed
// picture. A census of the calling process also counts the descriptor that lists the fd folder.
ProcessCensus ProcessCensus::of(pid_t pid)
{
    std::string root = "/proc/" + std::to_string(pid);
    ProcessCensus census;
    std::vector<std::string> tids = entries(root + "/task");
    census.threads = tids.size();
    census.descriptors = entries(root + "/fd").size();
    std::istringstream maps(contents(root + "/maps"));
    for (std::string line; std::getline(maps, line);)
        census.mappings.push_back(line);
    // The kernel lists a child under the thread that created it, so the lists of all threads are
    // joined, then sorted so that thread order does not affect comparison.
    for (const std::string& tid : tids) {
        std::istringstream children(contents(root + "/task/" + tid + "/children"));
        for (pid_t child = 0; children >> child;)
            census.children.push_back(child);
    }
    std::sort(census.children.begin(), census.children.end());
    return census;
}

// Mappings are compared by number alone: one that moved or grew leaves two censuses equal, while
// mappingChanges would show it.
bool ProcessCensus::operator==(const ProcessCensus& other) const
{
    return threads == other.threads && descriptors == other.descriptors && mappings.size() == other.mappings.size()
        && children == other.children;
}

void PrintTo(const ProcessCensus& census, std::ostream* out)
{
    *out << census.threads << " threads, " << census.descriptors << " descriptors, " << census.mappings.size()
         << " mappings, children {";
    for (pid_t child : census.children)
        *out << " " << child;
    *out << " }";
}

std::string mappingChanges(const ProcessCensus& before, const ProcessCensus& now)
{
    // These are copies, because set_difference needs sorted input and the censuses keep the
    // kernel's order. A mapping whose line changed appears twice, once as lost and once as gained.
    std::vector<std::string> was = before.mappings, is = now.mappings, lost, gained;
    std::sort(was.begin(), was.end());
    std::sort(is.begin(), is.end());
    std::set_difference(was.begin(), was.end(), is.begin(), is.end(), std::back_inserter(lost));
    std::set_difference(is.begin(), is.end(), was.begin(), was.end(), std::back_inserter(gained));
    // In the order of the addresses, so that a mapping split in two shows beside the one it was.
    std::vector<std::pair<std::string, char>> changes;
    for (const std::string& line : lost)
        changes.emplace_back(line, '-');
    for (const std::string& line : gained)
        changes.emplace_back(line, '+');
    std::sort(changes.begin(), changes.end());
    std::string text;
    for (const auto& [line, mark] : changes)
        text += std::string(1, mark) + " " + line + "\n";
    return text;
}

std::vector<pid_t> processesWithArgument(const std::string& argument, pid_t excluded)
{
    std::vector<pid_t> found;
    for (const std::string& name : entries("/proc")) {
        // The digit test comes first because stoi throws on names such as "self".
        if (!isNumber(name) || std::stoi(name) == excluded)
            continue;
        std::string commandLine = contents("/proc/" + name + "/cmdline");
        std::istringstream arguments(commandLine);
        // Arguments in cmdline end in a null byte, so splitting there matches whole arguments
        // only: "--wide" does not find "--wide=3".
        for (std::string each; std::getline(arguments, each, '\0');) {
            if (each == argument) {
                found.push_back(std::stoi(name));
                break;
            }
        }
    }
    return found;
}

std::vector<pid_t> tracedProcessesWithArgument(const std::string& argument)
{
    std::vector<pid_t> traced;
    for (pid_t pid : processesWithArgument(argument)) {
        if (!tracedThreads(pid).empty())
            traced.push_back(pid);
    }
    return traced;
}

std::vector<pid_t> threadIds(pid_t pid)
{
    std::vector<pid_t> tids;
    for (const std::string& tid : entries("/proc/" + std::to_string(pid) + "/task"))
        tids.push_back(std::stoi(tid));
    return tids;
}

std::vector<pid_t> tracedThreads(pid_t pid)
{
    std::vector<pid_t> traced;
    std::string root = "/proc/" + std::to_string(pid) + "/task/";
    for (const std::string& tid : entries(root)) {
        std::string status = contents(root + tid + "/status");
        size_t line = status.find("TracerPid:");
        // The label "TracerPid:" is 10 characters long, and stoi skips the tab after it. A value
        // of 0 means that no tracer is attached.
        if (line != std::string::npos && std::stoi(status.substr(line + 10)) != 0)
            traced.push_back(std::stoi(tid));
    }
    return traced;
}

std::vector<pid_t> zombieChildren(pid_t pid)
{
    std::vector<pid_t> zombies;
    for (pid_t child : ProcessCensus::of(pid).children) {
        // Comparing the whole string asks for exactly one thread, in state Z; a dead main thread
        // with others still running, such as "ZS", does not count.
        if (threadStates(child) == "Z")
            zombies.push_back(child);
    }
    return zombies;
}

// Fields are numbered from 1 as in procfs, and those below 3 give an empty string. The command
// name in field 2 may itself hold spaces and parentheses, so counting starts after the last one.
// With "42 (a) b) S 7", number 4 skips S and returns "7".
std::string statField(pid_t pid, int number)
{
    std::string stat = contents("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || number < 3)
        return {};
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    for (int index = 3; index <= number && fields >> field; ++index) {
        if (index == number)
            return field;
    }
    return {};
}

// Gives one state letter for each thread, in listing order; a thread that ends before its stat is
// read adds nothing.
std::string threadStates(pid_t pid)
{
    std::string states;
    std::string root = "/proc/" + std::to_string(pid) + "/task/";
    for (const std::string& tid : entries(root)) {
        std::string stat = contents(root + tid + "/stat");
        size_t close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size())
            states += stat[close + 2];
    }
    return states;
}

char mainThreadState(pid_t pid)
{
    std::string state = statField(pid, 3);
    return state.empty() ? '?' : state[0];
}

namespace {

// Tries up to 1000 times, a millisecond apart, so it gives up after a second or slightly more. The
// condition is evaluated once more at the end even after it held, so a state that passes quickly
// may still yield false.
template<typename Condition>
bool awaitCondition(Condition condition)
{
    for (int wait = 0; wait < 1000 && !condition(); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return condition();
}

} // namespace

bool awaitMainThreadState(pid_t pid, char state)
{
    return awaitCondition([&] { return mainThreadState(pid) == state; });
}

bool awaitEveryThreadState(pid_t pid, char state)
{
    return awaitCondition([&] {
        std::string states = threadStates(pid);
        // No threads at all counts as failure, or a process that has gone would pass for one in
        // the wanted state.
        return !states.empty() && states.find_first_not_of(state) == std::string::npos;
    });
}

} // namespace Zor::Linux::Testing
