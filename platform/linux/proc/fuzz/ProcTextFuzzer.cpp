// Feeds the readers of /proc every input as each of the files they read: stat, status, maps and smaps, auxv,
// syscall and a pidfd's fdinfo. The seeds are those files as live processes showed them: a Python interpreter, a
// threaded program, and processes whose names and mapped paths hold parentheses, blanks and newlines.
//
// Whatever the input, a reader returns a result or nothing, and what it returns holds together.

#include "AuxiliaryVector.h"
#include "Pidfd.h"
#include "ProcessMaps.h"
#include "ProcessObstacle.h"
#include "ProcessStat.h"
#include "ProcessStatus.h"
#include "TaskSyscall.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <sys/auxv.h>

using namespace Zor::Linux;

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

size_t lineCount(std::string_view text)
{
    size_t count = 1;
    for (char character : text)
        count += character == '\n';
    return count;
}

void checkStat(std::string_view text)
{
    std::optional<ProcessStat> stat = ProcessStat::parse(text);
    if (!stat)
        return;
    require(stat->name.size() + 2 <= text.size());
    ProcessObstacle::ofThread(stat->state, std::nullopt, 0);
    ProcessObstacle::ofProcess(stat->state, stat->threadCount);
}

void checkMaps(std::string_view text)
{
    std::vector<Vma> vmas = ProcessMaps::parse(text);
    require(vmas.size() <= lineCount(text));
    for (const Vma& vma : vmas) {
        require(vma.start < vma.end);
        require(vma.path.size() < text.size());
    }
    // The look-ups read the text line by line as parse() does, and must find what it found first.
    if (vmas.empty())
        return;
    const Vma& last = vmas.back();
    auto same = [](const Vma& one, const Vma& other) { return one.start == other.start && one.end == other.end; };
    std::optional<Vma> byPath = ProcessMaps::find(text, last.path);
    std::optional<Vma> holding = ProcessMaps::firstEndingAbove(text, last.end - 1);
    require(byPath && holding);
    for (const Vma& vma : vmas) {
        if (vma.path == last.path) {
            require(same(vma, *byPath) && vma.path == byPath->path);
            break;
        }
    }
    for (const Vma& vma : vmas) {
        if (vma.end > last.end - 1) {
            require(same(vma, *holding));
            break;
        }
    }
}

void checkAuxv(std::string_view bytes)
{
    std::vector<uint64_t> words = AuxiliaryVector::parse(bytes);
    require(words.size() % 2 == 0 && words.size() * sizeof(uint64_t) <= bytes.size());
    for (size_t key = 0; key + 2 < words.size(); key += 2)
        require(words[key] != AT_NULL);
}

void checkSyscall(std::string_view text)
{
    std::optional<TaskSyscall> call = TaskSyscall::parse(text);
    if (!call)
        return;
    require(call->number >= -1);
    ProcessObstacle::ofThread('D', call->number, call->firstArgument);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    checkStat(text);
    if (std::optional<ProcessStatus> status = ProcessStatus::parse(text))
        require(status->uids.size() < size && status->groups.size() < size);
    checkMaps(text);
    checkAuxv(text);
    checkSyscall(text);
    Pidfd::parsePid(text);
    return 0;
}
