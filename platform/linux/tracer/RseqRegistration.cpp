#include "RseqRegistration.h"

#include <linux/rseq.h>
#include <sys/syscall.h>
#include <sys/uio.h>

namespace Zor::Linux {

namespace {

// The kernel's area is 32 bytes, and grows a little with its features; anything near a page is not one.
constexpr uint32_t largestArea = 1024;

} // namespace

std::optional<__ptrace_rseq_configuration> RseqRegistration::configurationOf(pid_t tid)
{
    __ptrace_rseq_configuration configuration {};
    if (::ptrace(PTRACE_GET_RSEQ_CONFIGURATION, tid, sizeof configuration, &configuration) <= 0
        || !configuration.rseq_abi_pointer)
        return std::nullopt;
    return configuration;
}

RseqRegistration::RseqRegistration(pid_t tid)
    : m_tid(tid)
    , m_configuration(configurationOf(tid))
{
    if (!m_configuration || !m_configuration->rseq_abi_size || m_configuration->rseq_abi_size > largestArea)
        return;
    // Pinning the page to read it gives a copy-on-write page a copy of its own; the write back would anyway.
    m_area.resize(m_configuration->rseq_abi_size);
    iovec local { m_area.data(), m_area.size() };
    iovec remote { reinterpret_cast<void*>(m_configuration->rseq_abi_pointer), m_area.size() };
    if (::process_vm_readv(tid, &local, 1, &remote, 1, 0) != ssize_t(m_area.size()))
        m_area.clear();
}

SyscallRequest RseqRegistration::unregistration() const
{
    if (!m_configuration)
        return {};
    return { SYS_rseq,
        { m_configuration->rseq_abi_pointer, m_configuration->rseq_abi_size, RSEQ_FLAG_UNREGISTER,
            m_configuration->signature, 0, 0 } };
}

bool RseqRegistration::restoreArea() const
{
    if (m_area.empty())
        return false;
    iovec local { const_cast<uint8_t*>(m_area.data()), m_area.size() };
    iovec remote { reinterpret_cast<void*>(m_configuration->rseq_abi_pointer), m_area.size() };
    return ::process_vm_writev(m_tid, &local, 1, &remote, 1, 0) == ssize_t(m_area.size());
}

} // namespace Zor::Linux
