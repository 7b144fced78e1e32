#include <details/ThreadCapture.h>

#include "CapturedThreads.h"
#include "Pidfd.h"
#include "UniqueFd.h"
#include "corpse/CorpseProcess.h"

#include <algorithm>

namespace Zor::Corpse {

namespace {

std::string sizeText(uint64_t bytes)
{
    return bytes % (uint64_t(1) << 20) ? std::to_string(bytes) + " bytes" : std::to_string(bytes >> 20) + " MiB";
}

std::string cutOf(const Linux::StackSegment& segment)
{
    using Cut = Linux::StackSegment::Cut;
    switch (segment.cut) {
    case Cut::None:
        return {};
    case Cut::ThreadBound:
        return "the stack was cut at " + sizeText(segment.length) + ", the bound of one thread's capture";
    case Cut::TotalBound:
        return "the stack was cut at " + sizeText(segment.length) + ", as the capture reached its bound of "
            + sizeText(Linux::CaptureBounds::total) + " in all";
    case Cut::Unreadable:
        return "the kernel gave the stack's bytes only up to " + sizeText(segment.length);
    }
    return {};
}

} // namespace

const char* ThreadCapture::CapturedThread::runStateDescription() const
{
    switch (state) {
    case 'R':
        return "running";
    case 'D':
        return "uninterruptible";
    case 'T':
    case 't':
        return "stopped";
    case 'Z':
    case 'X':
        return "halted";
    default: // S sleeping, I idle, and anything newer
        return "waiting";
    }
}

std::unique_ptr<ThreadCapture> ThreadCapture::take(const Process& process, std::string& error)
{
    Linux::UniqueFd pidfd(Linux::Pidfd::open(process.pid()));
    // The pidfd names whatever holds the pid now: the process attached must be the one still there.
    if (!pidfd.valid() || (process.isAttached() && !process.holdsLiveTask())) {
        error = "the process has terminated";
        return nullptr;
    }
    Linux::CorpseError failure;
    std::unique_ptr<Linux::CapturedThreads> capture = Linux::CapturedThreads::take(pidfd.get(), process.pid(), failure);
    if (!capture) {
        error = failure.detail.empty() ? std::string("the threads could not be captured") : failure.detail;
        return nullptr;
    }
    return std::unique_ptr<ThreadCapture>(new ThreadCapture(std::move(capture)));
}

ThreadCapture::ThreadCapture(std::unique_ptr<Linux::CapturedThreads> capture)
    : m_capture(std::move(capture))
{
    for (const Linux::CorpseThread& thread : m_capture->threads()) {
        CapturedThread captured { uint64_t(thread.tid), thread.name, thread.state, thread.registers,
            thread.extendedState, {} };
        for (const Linux::StackSegment* segment : m_capture->segmentsOf(thread.tid)) {
            if (captured.cut.empty())
                captured.cut = cutOf(*segment);
        }
        m_threads.push_back(std::move(captured));
    }
}

ThreadCapture::~ThreadCapture() = default;

pid_t ThreadCapture::pid() const { return m_capture->targetPid(); }

const ThreadCapture::CapturedThread* ThreadCapture::thread(uint64_t id) const
{
    auto found = std::find_if(
        m_threads.begin(), m_threads.end(), [id](const CapturedThread& thread) { return thread.id == id; });
    return found == m_threads.end() ? nullptr : &*found;
}

std::vector<RegionDetails> ThreadCapture::regions() const
{
    std::vector<RegionDetails> regions;
    for (const Linux::Vma& vma : m_capture->vmas()) {
        RegionDetails region;
        region.start = vma.start;
        region.end = vma.end;
        region.readable = vma.readable;
        region.writable = vma.writable;
        region.executable = vma.executable;
        region.shared = vma.shared;
        region.fileBacked = vma.inode != 0;
        region.fileDeleted = vma.deleted;
        region.fileOffset = vma.fileOffset;
        region.inode = vma.inode;
        region.deviceMajor = vma.deviceMajor;
        region.deviceMinor = vma.deviceMinor;
        region.path = vma.path;
        regions.push_back(std::move(region));
    }
    return regions;
}

std::vector<uint64_t> ThreadCapture::auxiliaryVector() const { return m_capture->auxv(); }

size_t ThreadCapture::read(uint64_t address, void* buffer, size_t length) const
{
    ssize_t got = m_capture->read(address, buffer, length);
    return got > 0 ? size_t(got) : 0;
}

std::string ThreadCapture::whyNotCaptured(uint64_t address) const
{
    // The segment it would have followed: the highest one that starts below it and was cut.
    const Linux::StackSegment* below = nullptr;
    for (const Linux::StackSegment& segment : m_capture->segments()) {
        if (segment.address <= address && address - segment.address < segment.wanted
            && (!below || segment.address > below->address))
            below = &segment;
    }
    if (below && below->cut != Linux::StackSegment::Cut::None)
        return cutOf(*below);
    return "the capture holds only the threads' stacks, and this is outside them";
}

uint64_t ThreadCapture::pauseNanoseconds() const { return m_capture->pauseNanoseconds(); }
uint64_t ThreadCapture::freezeNanoseconds() const { return m_capture->freezeNanoseconds(); }
uint64_t ThreadCapture::captureNanoseconds() const { return m_capture->captureNanoseconds(); }
uint64_t ThreadCapture::capturedBytes() const { return m_capture->capturedBytes(); }

} // namespace Zor::Corpse
