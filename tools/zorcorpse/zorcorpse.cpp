// zorcorpse: inspects a running process through a snapshot of it, from the command line.
#include "CommandLine.h"
#include "CoreCommand.h"
#include "FailureReport.h"
#include "ReadCommand.h"
#include "RegionsCommand.h"
#include "SnapshotCommand.h"
#include "StacksCommand.h"
#include "SymbolCommand.h"
#include "ThreadsCommand.h"

#include "corpse/Error.h"

#include <exception>
#include <optional>

using namespace Zor::Inspector;

namespace {

ExitStatus run(const Options& options)
{
    switch (options.subcommand) {
    case Subcommand::Threads:
        return ThreadsCommand::run(options);
    case Subcommand::Stacks:
        return StacksCommand::run(options);
    case Subcommand::Regions:
        return RegionsCommand::run(options);
    case Subcommand::Symbol:
        return SymbolCommand::run(options);
    case Subcommand::Read:
        return ReadCommand::run(options);
    case Subcommand::Snapshot:
        return SnapshotCommand::run(options);
    case Subcommand::Core:
        return CoreCommand::run(options);
    }
    return UsageError;
}

} // namespace

int main(int argc, char** argv)
{
    Zor::Corpse::Client::s_clientName = "zorcorpse";
    // The argument parser and the JSON writer throw; nothing else here does, and nothing gets past this. Once the
    // options are known, a failure is reported as every other is, in JSON too when asked.
    std::optional<Options> options;
    try {
        auto parsed = CommandLine::parse(argc, argv);
        if (auto* status = std::get_if<ExitStatus>(&parsed))
            return *status;
        options = std::get<Options>(std::move(parsed));
        return run(*options);
    } catch (const std::exception& exception) {
        if (options)
            return FailureReport::report(*options, exception.what());
        Zor::Corpse::Error::report("%s", exception.what());
        return Failure;
    }
}
