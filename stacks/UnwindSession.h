// One libdwfl session over a snapshot or a capture of threads: the images reported from its regions, and thread
// callbacks that answer from its registers and bytes.
#pragma once

#include "stacks/DebugFiles.h"
#include "stacks/StackMemory.h"
#include "stacks/StackSource.h"
#include "stacks/ThreadStack.h"
#include "stacks/Unwinder.h"

#include <details/RegionDetails.h>
#include <elfutils/libdwfl.h>
#include <sys/user.h>

#include <array>
#include <memory>
#include <optional>
#include <vector>

namespace Zor::Stacks {

class UnwindSession {
public:
    UnwindSession(const StackSource&, UnwindOptions);
    ~UnwindSession();
    UnwindSession(const UnwindSession&) = delete;
    UnwindSession& operator=(const UnwindSession&) = delete;

    // Fills the stack's frames and says where and why they end; names nothing yet.
    void walk(ThreadStack&);
    Dwfl* dwfl() const { return m_dwfl; }
    // Why the debug information of the image at pc was passed over; empty when it was not.
    const std::string& passedOver(uint64_t pc) const;

private:
    struct FrameWalk;

    void reportImages(const std::vector<Corpse::RegionDetails>&);
    bool attach();

    static pid_t nextThread(Dwfl*, void* session, void** threadArgument);
    static bool getThread(Dwfl*, pid_t, void* session, void** threadArgument);
    static bool readMemory(Dwfl*, Dwarf_Addr, Dwarf_Word* result, void* session);
    static bool setInitialRegisters(Dwfl_Thread*, void* threadArgument);
    // rax to rip, as DWARF numbers x86-64's general registers.
    static constexpr unsigned generalRegisterCount = 17;
    using LastRegisters = std::array<std::optional<uint64_t>, generalRegisterCount>;
    bool hasLostItsCaller(const Frame& last, const LastRegisters&);
    static int onFrame(Dwfl_Frame*, void* walk);

    UnwindOptions m_options;
    StackSource m_source;
    // The process whose /proc entries show the files.
    pid_t m_filesPid;
    StackMemory m_memory;
    Linux::FilesInRoot m_root; // the corpse's, which is the process's
    DebugInfoBudget m_debugBudget;
    DebugFiles m_debugFiles;
    Dwfl_Callbacks m_callbacks {};
    Dwfl_Thread_Callbacks m_threadCallbacks {};
    Dwfl* m_dwfl { nullptr };
    bool m_attached { false };
    const char* m_attachError { nullptr };
    // The registers the next unwind starts from: libdwfl asks for them by thread id.
    user_regs_struct m_start {};
    pid_t m_startThread { 0 };
    // The first address that could not be read since the last frame was found.
    std::optional<uint64_t> m_unreadAddress;
};

} // namespace Zor::Stacks
