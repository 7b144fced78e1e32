// A capture of a process's threads alone, beside the snapshot, for programs that need only call stacks: every
// thread stopped at one instant as for a snapshot, its registers, extended state and stack bytes read, and every
// thread let go at once; nothing of the process is copied but the stacks and the vDSO. Costs the process the freeze
// and the copy of its stacks, whatever memory it has. Linux only.
#pragma once

#include <details/RegionDetails.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <sys/user.h>
#include <vector>

namespace Zor::Linux {
class CapturedThreads;
}

namespace Zor::Corpse {

class Process;

class ThreadCapture {
public:
    struct CapturedThread {
        uint64_t id { 0 }; // the kernel's thread id, as Thread::id() gives it
        std::string name;
        char state { '?' }; // the /proc state letter it had just before the freeze
        user_regs_struct registers {};
        // The kernel's XSAVE area, whose first 512 bytes are the FXSAVE area; empty when the kernel gave none.
        std::vector<uint8_t> extendedState;
        // Why its stack bytes stop short of the end of their mapping ("cut at 1 MiB, the bound of a thread");
        // empty when they do not.
        std::string cut;

        // In the words a snapshot's thread uses (Thread::runStateDescription).
        const char* runStateDescription() const;
    };

    // The threads of the process now; nothing, with error saying why in one line, when it cannot be captured.
    static std::unique_ptr<ThreadCapture> take(const Process&, std::string& error);
    ~ThreadCapture();
    ThreadCapture(const ThreadCapture&) = delete;
    ThreadCapture& operator=(const ThreadCapture&) = delete;

    pid_t pid() const;
    // In the kernel's order.
    const std::vector<CapturedThread>& threads() const { return m_threads; }
    const CapturedThread* thread(uint64_t id) const;
    // Every mapping at the instant, ascending; their page counts are not read.
    std::vector<RegionDetails> regions() const;
    std::vector<uint64_t> auxiliaryVector() const;

    // Captured bytes only: the stack segment holding address, from there on, at most length bytes; 0 when address
    // is in no segment. Nothing else of the process is ever read.
    size_t read(uint64_t address, void* buffer, size_t length) const;
    // Why the bytes at address were not captured, as a cut: beyond a thread's cut, or in no stack at all.
    std::string whyNotCaptured(uint64_t address) const;

    uint64_t pauseNanoseconds() const;   // from the first thread stopped to the last let go
    uint64_t freezeNanoseconds() const;  // the part of it spent stopping every thread
    uint64_t captureNanoseconds() const; // the part of it spent copying the stacks
    uint64_t capturedBytes() const;

private:
    explicit ThreadCapture(std::unique_ptr<Linux::CapturedThreads>);

    std::unique_ptr<Linux::CapturedThreads> m_capture;
    std::vector<CapturedThread> m_threads;
};

} // namespace Zor::Corpse
