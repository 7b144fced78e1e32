#include "ReadCommand.h"

#include "FailureReport.h"
#include "HexDump.h"
#include "ProgressBar.h"
#include "Inspection.h"
#include "HumanReadable.h"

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
// the order of what is written stays.
bool writeOut(std::string_view text)
{
    std::cout.flush();
    std::fflush(stdout);
    while (!text.empty()) {
        ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            Corpse::Error::report("Cannot write to standard output: %s", safeStrerror(written < 0 ? errno : EIO).data());
            return false;
        }
        text.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

} // namespace

ExitStatus ReadCommand::run(const Options& options)
{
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
    for (uint64_t done = 0; done < options.length;) {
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
        if (options.raw) {
            if (!writeOut(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())))
                return Failure;
        } else {
            lines.clear();
            if (options.json)
                HexDump::appendDigits(lines, bytes);
            else
                HexDump::append(lines, address + done, bytes);
            if (!writeOut(lines))
                return Failure;
        }
        done += piece;
        progress.advance(piece);
    }
    if (options.json)
        std::cout << "\"\n}\n";
    std::cout.flush();
    return std::cout ? Success : Failure;
}

} // namespace Zor::Inspector
