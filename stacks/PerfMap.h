// The names a JIT compiler gives its code in /tmp/perf-PID.map, a line "START SIZE name" (hexadecimal, with or
// without 0x) for each piece of code it made, appended as it goes: node's --perf-basic-prof and --perf-prof, the
// JVM's `jcmd PID Compiler.perfmap`. The target writes the file, so every line is taken as hostile: a line that is
// not exactly that is skipped, and the file is read to a bound. Where two lines cover one address the later wins,
// as code is made again where other code was dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Zor::Stacks {

class PerfMap {
public:
    struct Symbol {
        std::string name;
        uint64_t start;
    };

    PerfMap() = default;
    // The map of the process whose pid in its own PID namespace is pidInNamespace, found in its file system as
    // filesPid's /proc entries show it, as far as the file went when opened; an empty map when there is none.
    static PerfMap read(pid_t filesPid, pid_t pidInNamespace);
    // Lines as the file holds them; the first is taken to be cut when the text does not start at the file's start.
    static PerfMap parse(std::string text, std::string path, bool fromFileStart = true);

    std::optional<Symbol> find(uint64_t address) const;
    // The map's path as the target names it, "/tmp/perf-42.map"; empty when none was read.
    const std::string& path() const { return m_path; }
    size_t size() const { return m_entries.size(); }

    // Past this a map is read from its end: the newest lines, which win over older ones.
    static constexpr size_t maximumBytes = size_t(64) << 20;
    // A line longer than this is skipped, whatever it says.
    static constexpr size_t longestLine = 4096;

private:
    struct Entry {
        uint64_t start;
        uint64_t end;
        uint32_t nameOffset;
        uint32_t nameLength;
    };

    std::string m_text;
    std::vector<Entry> m_entries; // in the file's order
    std::string m_path;
};

} // namespace Zor::Stacks
