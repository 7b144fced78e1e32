#include "CommandLine.h"

#include "NumberArgument.h"

#include "corpse/Error.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>

namespace Zor::Inspector {

namespace {

// The numbers in this text are those of ExitStatus, so the two must change together.
constexpr const char* footer = "Exit status: 0 on success, 1 when the operation failed (no such process, not permitted,\n"
                               "not found, unreadable), 2 for a usage error. Addresses and lengths are decimal or 0x-hexadecimal.";

constexpr const char* syncHelp = "Return only once FILE is on the disk, which it reaches before it takes the name";

// Operands stay as typed until the parser is done, so that NumberArgument words the errors and the
// range message can quote the user's own text.
struct Operands {
    std::string pid;
    std::string address;
    std::string length;
};

// Stores a converted value, or reports why there is none and leaves the target untouched; the
// caller then only has to return UsageError.
template<typename T> bool take(const Parsed<T>& parsed, T& into)
{
    if (!parsed.value) {
        Corpse::Error::report("%s", parsed.error.c_str());
        return false;
    }
    into = *parsed.value;
    return true;
}

} // namespace

std::variant<Options, ExitStatus> CommandLine::parse(int argc, char** argv)
{
    Options options;
    Operands operands;

    CLI::App app("Inspects a running process without holding it still: the process is frozen into a snapshot\n"
                 "for the few milliseconds a fork takes, and everything is read from the snapshot while it runs on.",
        "zorcorpse");
    app.footer(footer);
    app.require_subcommand(1);
    app.fallthrough();
    app.add_flag("--json", options.json, "Write every report as one JSON document on standard output");
    app.add_flag("--verbose", options.verbose, "Show the library's own messages too, after zorcorpse's own");

    auto addPid = [&](CLI::App* command) {
        command->add_option("PID", operands.pid, "The process to inspect")->required();
    };

    CLI::App* threads = app.add_subcommand("threads", "One row per thread: id, name, run state, CPU times, stack");
    addPid(threads);

    CLI::App* stacks = app.add_subcommand("stacks", "Every thread's call stack, with functions and source lines");
    addPid(stacks);
    std::string threadText;
    CLI::Option* threadOption = stacks->add_option("--thread", threadText, "Only the thread with this id (TID)");
    stacks->add_flag("--no-source", options.noSource, "Leave out source files, lines and inlined calls (faster)");
    stacks->add_flag("--native", options.nativeOnly, "Native frames alone, without the Python frames of a CPython process");
    stacks->add_flag("--snapshot", options.fullSnapshot,
        "Unwind a snapshot of all the memory, not a capture of the threads' stacks alone (which costs the process less)");

    CLI::App* regions = app.add_subcommand("regions", "The memory regions, or the one that holds ADDRESS");
    addPid(regions);
    CLI::Option* regionAddress = regions->add_option("ADDRESS", operands.address, "An address the region must hold");

    CLI::App* symbol = app.add_subcommand("symbol", "The address of each exported NAME");
    addPid(symbol);
    symbol->add_option("NAME", options.names, "Names as in C source, without a leading underscore")->required();

    CLI::App* read = app.add_subcommand("read", "LENGTH bytes at ADDRESS, as xxd shows them");
    addPid(read);
    read->add_option("ADDRESS", operands.address, "The first byte")->required();
    read->add_option("LENGTH", operands.length, "How many bytes, at most 0x40000000")->required();
    read->add_flag("--raw", options.raw, "Write the bytes themselves instead of a dump");
    CLI::Option* readOutput = read->add_option("-o,--output", options.outputPath,
        "Write them to this file (mode 0600), which takes the name only once whole, instead of standard output");
    read->add_flag("--force", options.force, "Replace FILE if it is a regular file or a symbolic link (never followed)")
        ->needs(readOutput);
    read->add_flag("--sync", options.sync, syncHelp)->needs(readOutput);

    CLI::App* snapshot = app.add_subcommand("snapshot", "A summary of one snapshot and what it cost the process");
    addPid(snapshot);
    snapshot->add_flag("--threads", options.threadsAlone,
        "A capture of the threads' stacks alone, as stacks takes by default, rather than a snapshot of all the memory");

    CLI::App* core = app.add_subcommand("core", "An ELF core file of a snapshot, which gdb loads");
    addPid(core);
    core->add_option("-o,--output", options.outputPath, "The file to write (mode 0600)")->required();
    core->add_flag("--force", options.force, "Replace FILE if it is a regular file or a symbolic link (never followed)");
    core->add_flag("--sync", options.sync, syncHelp);
    core->add_flag("--with-arguments", options.withArguments,
        "Keep the command line in the core (it may hold secrets); without it only the program's name");
    core->add_flag("--zero-unreadable", options.zeroUnreadable,
        "Write pages that cannot be read as zeros, as the kernel's dumps do; without it they fail the core");

    for (CLI::App* command : app.get_subcommands({}))
        command->footer(footer);

    // The parser would only say that a subcommand is missing; the word in its place is the likelier mistake.
    for (int index = 1; index < argc; ++index) {
        std::string_view word = argv[index];
        if (word.starts_with("-"))
            continue;
        auto commands = app.get_subcommands({});
        if (std::none_of(commands.begin(), commands.end(), [&](CLI::App* command) { return command->check_name(std::string(word)); })) {
            Corpse::Error::report("unknown subcommand \"%s\": expected threads, stacks, regions, symbol, read, snapshot "
                                  "or core (see zorcorpse --help)",
                argv[index]);
            return UsageError;
        }
        break;
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
            app.exit(error, std::cout, std::cerr);
            return Success;
        }
        Corpse::Error::report("%s (see zorcorpse --help)", error.what());
        return UsageError;
    }

    const std::pair<CLI::App*, Subcommand> kinds[] = { { threads, Subcommand::Threads }, { stacks, Subcommand::Stacks },
        { regions, Subcommand::Regions }, { symbol, Subcommand::Symbol }, { read, Subcommand::Read },
        { snapshot, Subcommand::Snapshot }, { core, Subcommand::Core } };
    for (auto [command, kind] : kinds) {
        if (command->parsed())
            options.subcommand = kind;
    }

    if (!take(NumberArgument::pid(operands.pid), options.pid))
        return UsageError;
    if (threadOption->count()) {
        pid_t threadId = 0;
        if (!take(NumberArgument::threadId(threadText), threadId))
            return UsageError;
        options.threadId = static_cast<uint64_t>(threadId);
    }
    if (regionAddress->count() || options.subcommand == Subcommand::Read) {
        uint64_t address = 0;
        if (!take(NumberArgument::address(operands.address), address))
            return UsageError;
        options.address = address;
    }
    if (options.subcommand == Subcommand::Read) {
        if (!take(NumberArgument::length(operands.length), options.length))
            return UsageError;
        if (options.length - 1 > UINT64_MAX - *options.address) {
            Corpse::Error::report("invalid range: %s bytes at %s run past the end of the address space",
                operands.length.c_str(), operands.address.c_str());
            return UsageError;
        }
        if (options.raw && options.json) {
            Corpse::Error::report("--raw and --json exclude each other (see zorcorpse --help)");
            return UsageError;
        }
        if (readOutput->count() && options.json) {
            Corpse::Error::report("--output and --json exclude each other: the JSON document goes to standard output (see zorcorpse --help)");
            return UsageError;
        }
    }
    if (options.subcommand == Subcommand::Symbol
        && std::any_of(options.names.begin(), options.names.end(), [](const std::string& name) { return name.empty(); })) {
        Corpse::Error::report("invalid name: a symbol name is empty");
        return UsageError;
    }
    if ((options.subcommand == Subcommand::Core || readOutput->count()) && options.outputPath.empty()) {
        Corpse::Error::report("invalid output file: the name is empty");
        return UsageError;
    }
    return options;
}

} // namespace Zor::Inspector
