#include "stacks/UnwindSession.h"

#include "stacks/CallFrameRules.h"
#include "stacks/ImageFile.h"
#include "stacks/LeafFrame.h"
#include "stacks/MappedImage.h"

#include <array>
#include <cinttypes>
#include <cstdio>
#include <unistd.h>

namespace Zor::Stacks {

namespace {

// The DWARF register number of rsp on x86-64.
constexpr unsigned stackPointerRegister = 7;

int findNoElf(Dwfl_Module*, void**, const char*, Dwarf_Addr, char**, Elf**)
{
    // Every image is reported with its file already open.
    return -1;
}

} // namespace

struct UnwindSession::FrameWalk {
    UnwindSession& session;
    ThreadStack& stack;
    uint32_t maxFrames;
    // The walk starts at a caller found without libdwfl, whose pc libdwfl takes for an exact one.
    bool startsAtReturnAddress { false };
    bool ended { false };
    // The last frame's registers as libdwfl recovered them (DWARF numbering), for telling why the walk ended.
    LastRegisters lastRegisters {};
};

UnwindSession::UnwindSession(const StackSource& source, UnwindOptions options)
    : m_options(options)
    , m_source(source)
    , m_filesPid(source.filesPid())
    , m_memory(source.memory())
    , m_root(Linux::FilesInRoot::of(m_filesPid))
    , m_debugFiles(m_root, m_debugBudget)
{
    m_callbacks.find_elf = findNoElf;
    m_callbacks.find_debuginfo = DebugFiles::find;
    m_callbacks.section_address = dwfl_offline_section_address;
    m_threadCallbacks.next_thread = nextThread;
    m_threadCallbacks.get_thread = getThread;
    m_threadCallbacks.memory_read = readMemory;
    m_threadCallbacks.set_initial_registers = setInitialRegisters;
    m_dwfl = dwfl_begin(&m_callbacks);
    if (!m_dwfl) {
        m_attachError = dwfl_errmsg(-1);
        return;
    }
    reportImages(m_source.regions());
    m_attached = attach();
}

UnwindSession::~UnwindSession()
{
    if (m_dwfl)
        dwfl_end(m_dwfl);
}

void UnwindSession::reportImages(const std::vector<Corpse::RegionDetails>& regions)
{
    dwfl_report_begin(m_dwfl);
    for (const MappedImage& image : MappedImage::find(regions)) {
        ImageFile file = ImageFile::open(image, m_filesPid, m_root, m_memory, m_debugBudget);
        if (!file.isOpen())
            continue;
        int fd = file.release();
        // Placed where its first segment was mapped; an image libdwfl cannot read is left out, and its frames
        // keep their addresses.
        Dwfl_Module* module = dwfl_report_elf(m_dwfl, image.path.c_str(), image.path.c_str(), fd, image.start(), false);
        if (!module) {
            ::close(fd);
            continue;
        }
        m_debugFiles.serve(module);
        if (!file.passedOver().empty())
            m_debugFiles.passOver(module, file.passedOver());
    }
    dwfl_report_end(m_dwfl, nullptr, nullptr);
}

bool UnwindSession::attach()
{
    // The architecture comes from the images; a corpse with none that libdwfl can read cannot be unwound.
    if (dwfl_attach_state(m_dwfl, nullptr, m_filesPid, &m_threadCallbacks, this))
        return true;
    m_attachError = dwfl_errmsg(-1);
    return false;
}

void UnwindSession::walk(ThreadStack& stack)
{
    std::optional<user_regs_struct> registers = m_source.registersOf(stack.threadId);
    if (!registers) {
        stack.end = StackEnd::NoRegisters;
        return;
    }
    m_start = *registers;
    m_startThread = static_cast<pid_t>(stack.threadId);
    FrameWalk walk { *this, stack, m_options.maxFrames };
    m_unreadAddress.reset();
    std::optional<LeafFrame::Caller> caller;
    if (m_attached && m_options.maxFrames)
        caller = LeafFrame::callerOf(m_dwfl, m_memory, m_start);
    if (caller) {
        Frame innermost;
        innermost.pc = registers->rip;
        innermost.sp = registers->rsp;
        stack.frames.push_back(std::move(innermost));
        // A zero return address: the thread's first frame, as in a thread that clone3 has just made.
        if (!caller->pc) {
            stack.end = StackEnd::Outermost;
            return;
        }
        m_start.rip = caller->pc;
        m_start.rsp = caller->sp;
        walk.startsAtReturnAddress = true;
    }
    int result = m_attached ? dwfl_getthread_frames(m_dwfl, m_startThread, onFrame, &walk) : -1;
    if (stack.frames.empty() && m_options.maxFrames) {
        Frame innermost;
        innermost.pc = registers->rip;
        innermost.sp = registers->rsp;
        stack.frames.push_back(std::move(innermost));
    }
    if (walk.ended)
        return;
    // libdwfl takes a caller it cannot read for no caller at all; so is a return address that the rules name and
    // that cannot be read (below, hasLostItsCaller) a stack that cannot be read.
    if (result == 0 && !m_unreadAddress && !hasLostItsCaller(stack.frames.back(), walk.lastRegisters)) {
        stack.end = StackEnd::Outermost;
        return;
    }
    if (result == 0 && m_unreadAddress) {
        char detail[64];
        std::snprintf(detail, sizeof detail, "the stack cannot be read at 0x%" PRIx64, *m_unreadAddress);
        stack.end = StackEnd::UnwindFailed;
        stack.endDetail = detail;
        // A capture holds only the stacks: the cut says which bound, or that the bytes were never a stack's.
        if (std::string why = m_memory.whyUnreadable(*m_unreadAddress); !why.empty())
            stack.endDetail += ": " + why;
        return;
    }
    if (result == 0) {
        char detail[128];
        std::snprintf(detail, sizeof detail,
            "the call frame information at 0x%" PRIx64 " names a caller that could not be computed",
            stack.frames.back().lookupPc());
        stack.end = StackEnd::UnwindFailed;
        stack.endDetail = detail;
        return;
    }
    stack.end = StackEnd::UnwindFailed;
    const char* message = m_attached ? dwfl_errmsg(-1) : m_attachError;
    stack.endDetail = message ? message : "";
}

const std::string& UnwindSession::passedOver(uint64_t pc) const
{
    static const std::string none;
    Dwfl_Module* module = m_dwfl ? dwfl_addrmodule(m_dwfl, pc) : nullptr;
    return module ? m_debugFiles.passedOver(module) : none;
}

// libdwfl ends a walk without an error both where there is no caller (the rules say so, or the return address is 0)
// and where it could not evaluate the rules (a CFA expression that loops or reads what cannot be read): a target
// could hide its callers that way. Rules of the usual form are checked for a zero return address; others, rare
// outside hand-written code, are taken to have lost the caller.
bool UnwindSession::hasLostItsCaller(const Frame& last, const LastRegisters& registers)
{
    Dwfl_Module* module = dwfl_addrmodule(m_dwfl, last.pc);
    if (!module)
        return false;
    CallFrameRules rules = CallFrameRules::at(module, last.lookupPc());
    if (rules.caller != CallFrameRules::Caller::Described)
        return false;
    if (!rules.simple || rules.simple->cfaRegister >= registers.size() || !registers[rules.simple->cfaRegister])
        return true;
    uint64_t cfa = *registers[rules.simple->cfaRegister] + uint64_t(rules.simple->cfaOffset);
    const uint64_t slot = cfa + uint64_t(rules.simple->returnAddressOffset);
    std::optional<uint64_t> returnAddress = m_memory.word(slot);
    if (!returnAddress)
        m_unreadAddress = slot;
    return !returnAddress || *returnAddress != 0;
}

int UnwindSession::onFrame(Dwfl_Frame* state, void* argument)
{
    auto& walk = *static_cast<FrameWalk*>(argument);
    auto& frames = walk.stack.frames;
    auto end = [&walk](StackEnd why, std::string detail = {}) {
        walk.stack.end = why;
        walk.stack.endDetail = std::move(detail);
        walk.ended = true;
        return DWARF_CB_ABORT;
    };

    Dwarf_Addr pc = 0;
    bool exactPc = false;
    if (!dwfl_frame_pc(state, &pc, &exactPc))
        return end(StackEnd::UnwindFailed, dwfl_errmsg(-1));
    Dwarf_Word sp = 0;
    bool knowsSp = dwfl_frame_reg(state, stackPointerRegister, &sp) == 0;
    if (!frames.empty()) {
        // A chain of saved frame pointers ends in a zero return address.
        if (!pc)
            return end(StackEnd::Outermost);
        if (!knowsSp)
            return end(StackEnd::UnwindFailed, "the caller's stack pointer is unknown");
        Frame& inner = frames.back();
        // libdwfl calls a pc exact in two frames: the kernel's signal return, and the code the signal interrupted,
        // which may have run on another stack (sigaltstack), lower or higher.
        bool crossesSignal = exactPc && inner.exactPc && frames.size() > 1;
        if (crossesSignal)
            inner.signalTrampoline = true;
        if (crossesSignal ? sp == inner.sp : sp <= inner.sp)
            return end(StackEnd::StackNotRising);
    }
    if (frames.size() >= walk.maxFrames)
        return end(StackEnd::FrameLimit);
    Frame frame;
    frame.pc = pc;
    frame.sp = sp;
    frame.exactPc = exactPc || frames.empty();
    if (walk.startsAtReturnAddress && frames.size() == 1)
        frame.exactPc = false;
    frames.push_back(std::move(frame));
    for (unsigned regno = 0; regno < walk.lastRegisters.size(); ++regno) {
        Dwarf_Word value = 0;
        walk.lastRegisters[regno]
            = dwfl_frame_reg(state, regno, &value) == 0 ? std::optional<uint64_t>(value) : std::nullopt;
    }
    walk.session.m_unreadAddress.reset();
    return DWARF_CB_OK;
}

pid_t UnwindSession::nextThread(Dwfl*, void* session, void** threadArgument)
{
    // The session shows libdwfl one thread: the one being walked.
    if (*threadArgument)
        return 0;
    *threadArgument = session;
    return static_cast<UnwindSession*>(session)->m_startThread;
}

bool UnwindSession::getThread(Dwfl*, pid_t thread, void* session, void** threadArgument)
{
    *threadArgument = session;
    return thread == static_cast<UnwindSession*>(session)->m_startThread;
}

bool UnwindSession::readMemory(Dwfl*, Dwarf_Addr address, Dwarf_Word* result, void* session)
{
    auto* self = static_cast<UnwindSession*>(session);
    std::optional<uint64_t> word = self->m_memory.word(address);
    if (!word) {
        if (!self->m_unreadAddress)
            self->m_unreadAddress = address;
        return false;
    }
    *result = *word;
    return true;
}

bool UnwindSession::setInitialRegisters(Dwfl_Thread* thread, void* threadArgument)
{
    const user_regs_struct& r = static_cast<UnwindSession*>(threadArgument)->m_start;
    // DWARF's numbering of the x86-64 registers: rax, rdx, rcx, rbx, rsi, rdi, rbp, rsp, r8 to r15, then the
    // return address column, which holds the pc.
    const Dwarf_Word dwarf[] = { r.rax, r.rdx, r.rcx, r.rbx, r.rsi, r.rdi, r.rbp, r.rsp, r.r8, r.r9, r.r10, r.r11,
        r.r12, r.r13, r.r14, r.r15, r.rip };
    if (!dwfl_thread_state_registers(thread, 0, sizeof dwarf / sizeof dwarf[0], dwarf))
        return false;
    dwfl_thread_state_register_pc(thread, r.rip);
    return true;
}

} // namespace Zor::Stacks
