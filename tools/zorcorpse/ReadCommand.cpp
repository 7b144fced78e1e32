#include "ReadCommand.h"

#include "FailureReport.h"
#include "HexDump.h"
#include "HumanReadable.h"
#include "Inspection.h"
#include "OutputFile.h"
#include "ProgressBar.h"
#include "TerminationSignals.h"

#include "corpse/Error.h"

#include <details/SnapshotDetails.h>
#include <kiv/SafeStrerror.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string_view>
#include <unistd.h>

namespace Zor::Inspector {

namespace {

// Mapped a piece at a time, so that a long read holds little of the target at once.
constexpr uint64_t chunkBytes = 1 << 20;
static_assert(chunkBytes % HexDump::bytesPerLine == 0, "the lines of the dump run on across pieces");

// The whole range must lie in readable regions before a single byte is written out: what is wrong, or nothing.
std::optional<std::string> unreadable(const Corpse::SnapshotDetails& details, pid_t pid, uint64_t address, uint64_t length)
{
    const std::string what = "Cannot read " + std::to_string(length) + " bytes at " + HumanReadable::address(address) + " in PID "
        + std::to_string(pid) + ": ";
    const uint64_t last = address + (length - 1);
    for (uint64_t cursor = address;;) {
        auto region = details.regionHolding(cursor);
        if (!region) {
            return what + "nothing is mapped at " + HumanReadable::address(cursor);
        }
        if (!region->readable) {
            return what + "the region " + HumanReadable::address(region->start) + "-" + HumanReadable::address(region->end) + " ("
                + region->protectionText() + ") is not readable";
        }
        if (region->end - 1 >= last)
            return std::nullopt;
        cursor = region->end;
    }
}

// Large output goes straight to the descriptor, past the stream's buffer; the stream is flushed first so that
// the order of what is written to standard output stays. The reason, when a write fails.
std::optional<std::string> writeOut(int fd, std::string_view text)
{
    if (fd == STDOUT_FILENO) {
        std::cout.flush();
        std::fflush(stdout);
    }
    while (!text.empty()) {
        ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return std::string(safeStrerror(written < 0 ? errno : EIO).view());
        text.remove_prefix(static_cast<size_t>(written));
    }
    return std::nullopt;
}

} // namespace

ExitStatus ReadCommand::run(const Options& options)
{
    // A file is made as a core is: the signals held first, so that one midway removes the partial file, and the
    // file claimed before the snapshot, so that a name that is taken costs the target no pause.
    std::optional<TerminationSignals> signals;
    std::optional<OutputFile> file;
    if (!options.outputPath.empty()) {
        signals.emplace();
        std::string error;
        auto created = OutputFile::create(options.outputPath, { .replace = options.force, .sync = options.sync }, error);
        if (!created)
            return FailureReport::report(options, error);
        file.emplace(std::move(*created));
    }
    const int out = file ? file->fd() : STDOUT_FILENO;
    auto cannotWrite = [&](const std::string& reason) {
        if (file)
            return FailureReport::report(options, "Cannot write " + options.outputPath + ": " + reason);
        // Nothing more can go where the output went.
        Corpse::Error::report("Cannot write to standard output: %s", reason.c_str());
        return Failure;
    };

    auto inspection = Inspection::open(options);
    if (!inspection)
        return Failure;
    const uint64_t address = *options.address;
    if (auto error = unreadable(Corpse::SnapshotDetails(inspection->snapshot()), options.pid, address, options.length))
        return FailureReport::report(options, *error);

    // The JSON document is written as it goes, in the layout writeJson gives every report, so that a long read
    // never holds its dump whole: every value in it is a number or hexadecimal digits, which need no escaping. A
    // failure midway closes it with the error.
    if (options.json) {
        std::cout << "{\n  \"pid\": " << options.pid << ",\n  \"address\": \"" << HumanReadable::address(address)
                  << "\",\n  \"length\": " << options.length << ",\n  \"bytes\": \"";
    }
    Corpse::Memory& memory = inspection->snapshot().memory();
    ProgressBar progress("read", options.length);
    std::string lines;
    uint64_t written = 0;
    for (uint64_t done = 0; done < options.length;) {
        if (signals && signals->arrived())
            return cannotWrite("stopped by a signal");
        const uint64_t piece = std::min(chunkBytes, options.length - done);
        Corpse::Memory::Mapping mapping = memory.map(Corpse::Address(address + done), piece);
        if (!mapping.data) {
            const std::string error = "Cannot read " + std::to_string(piece) + " bytes at " + HumanReadable::address(address + done)
                + " in PID " + std::to_string(options.pid) + ": "
                + (mapping.kernelFailure() ? mapping.kernelFailure() : "no room to map them here");
            if (!options.json)
                return FailureReport::report(options, error);
            // The document holds what was read before, and the error after it.
            std::cout << '"';
            return FailureReport::reportClosing(options, error);
        }
        std::span<const uint8_t> bytes(mapping.data, piece);
        std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (!options.raw) {
            lines.clear();
            if (options.json)
                HexDump::appendDigits(lines, bytes);
            else
                HexDump::append(lines, address + done, bytes);
            text = lines;
        }
        if (auto reason = writeOut(out, text))
            return cannotWrite(*reason);
        done += piece;
        progress.advance(piece);
        written += text.size();
        if (file)
            file->written(written);
    }
    if (options.json)
        std::cout << "\"\n}\n";
    if (!file) {
        std::cout.flush();
        return std::cout ? Success : Failure;
    }
    // With --sync the tail goes to the disk while the corpse is released, as for a core.
    file->finishWriting();
    inspection.reset();
    std::string error;
    if (signals->arrived())
        return cannotWrite("stopped by a signal");
    if (!file->commit(error))
        return cannotWrite(error);
    std::cout << "Wrote " << options.outputPath << ": " << HumanReadable::byteCount(options.length) << " at "
              << HumanReadable::address(address) << " of PID " << options.pid << (options.raw ? "" : " as a dump") << "\n";
    return Success;
}

} // namespace Zor::Inspector
