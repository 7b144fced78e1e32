// The inspector's command line: a subcommand, its operands, and --json before it. Every operand is checked
// here, so that a subcommand starts only with values it can use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <variant>
#include <vector>

namespace Zor::Inspector {

enum ExitStatus : int {
    Success = 0,
    Failure = 1,    // the operation failed: no such process, not permitted, not found, unreadable
    UsageError = 2, // the command line is wrong
};

enum class Subcommand { Threads, Stacks, Regions, Symbol, Read, Snapshot, Core };

struct Options {
    bool json { false };
    bool verbose { false }; // the library's own lines too
    Subcommand subcommand { Subcommand::Snapshot };
    pid_t pid { 0 };
    std::optional<uint64_t> address; // regions (optional), read
    uint64_t length { 0 };           // read
    bool raw { false };              // read
    std::vector<std::string> names;  // symbol
    std::string outputPath;          // core, read (empty: standard output)
    bool force { false };            // core, read
    bool sync { false };             // core, read: the file is on the disk before it takes the name
    bool withArguments { false };    // core: NT_PRPSINFO holds the command line, not only the program's name
    bool zeroUnreadable { false };   // core: pages that cannot be read are zeros in the file, not a failure
    std::optional<uint64_t> threadId; // stacks
    bool noSource { false };         // stacks
    bool nativeOnly { false };       // stacks
    bool fullSnapshot { false };     // stacks: a snapshot of all the memory rather than a capture of the threads
    bool threadsAlone { false };     // snapshot: a capture of the threads alone
};

namespace CommandLine {
// The options, or the status to exit with at once: Success after printing help, UsageError after
// reporting what is wrong in one line.
std::variant<Options, ExitStatus> parse(int argc, char** argv);
} // namespace CommandLine

} // namespace Zor::Inspector
