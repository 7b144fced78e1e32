#include "ParkingLoop.h"

#include "UserMemory.h"

#include <cstddef>
#include <cstring>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/uio.h>

namespace Zor::Linux {

namespace {

// On the data page.
constexpr uint64_t pollfdOffset = 0;
constexpr uint64_t socketPairOffset = 16;
constexpr uint64_t messageHeaderOffset = 64;
// Within the message header's room.
constexpr uint64_t iovecOffset = 64;
constexpr uint64_t byteOffset = 80;
constexpr uint64_t controlOffset = 96;
constexpr uint64_t messageHeaderSize = 256;
static_assert(controlOffset + CMSG_SPACE(sizeof(int)) <= messageHeaderSize);

// x86-64, position-independent but for the pollfd's address, which is relative to the instruction after the lea.
//   park:  mov $SYS_poll, %eax; lea pollfd(%rip), %rdi; mov $1, %esi; mov $-1, %edx; syscall
//          test %rax, %rax; jle park           (nothing ready, or an error: sleep again)
//          mov $SYS_exit_group, %eax; xor %edi, %edi; syscall; jmp park
//   call:  syscall; jmp park                   (where injected calls run)
constexpr uint64_t displacementAt = 8; // the lea's rip-relative displacement
constexpr uint64_t leaEnd = 12; // which counts from here
constexpr uint64_t callSiteOffset = 40;
constexpr uint8_t loop[] = {
    0xb8, SYS_poll, 0x00, 0x00, 0x00, // 0: mov $SYS_poll, %eax
    0x48, 0x8d, 0x3d, 0, 0, 0, 0, //     5: lea disp32(%rip), %rdi
    0xbe, 0x01, 0x00, 0x00, 0x00, //     12: mov $1, %esi
    0xba, 0xff, 0xff, 0xff, 0xff, //     17: mov $-1, %edx
    0x0f, 0x05, //                       22: syscall
    0x48, 0x85, 0xc0, //                 24: test %rax, %rax
    0x7e, 0xe3, //                       27: jle 0
    0xb8, SYS_exit_group, 0x00, 0x00, 0x00, // 29: mov $SYS_exit_group, %eax
    0x31, 0xff, //                       34: xor %edi, %edi
    0x0f, 0x05, //                       36: syscall
    0xeb, 0xd8, //                       38: jmp 0
    0x0f, 0x05, //                       40: syscall (the call site)
    0xeb, 0xd4, //                       42: jmp 0
};
static_assert(sizeof loop == callSiteOffset + 4);

} // namespace

ParkingLoop::ParkingLoop(uint64_t base)
    : m_base(base)
{
}

uint64_t ParkingLoop::length() const
{
    return pages * UserMemory::pageSize();
}

uint64_t ParkingLoop::dataPage() const
{
    return m_base + UserMemory::pageSize();
}

bool ParkingLoop::write(pid_t pid, uint64_t address, const void* bytes, size_t length)
{
    iovec local { const_cast<void*>(bytes), length };
    iovec remote { reinterpret_cast<void*>(address), length };
    return ::process_vm_writev(pid, &local, 1, &remote, 1, 0) == ssize_t(length);
}

bool ParkingLoop::read(pid_t pid, uint64_t address, void* bytes, size_t length)
{
    iovec local { bytes, length };
    iovec remote { reinterpret_cast<void*>(address), length };
    return ::process_vm_readv(pid, &local, 1, &remote, 1, 0) == ssize_t(length);
}

bool ParkingLoop::lay(pid_t corpse) const
{
    uint8_t code[sizeof loop];
    std::memcpy(code, loop, sizeof loop);
    int32_t displacement = int32_t(UserMemory::pageSize() + pollfdOffset - leaEnd);
    std::memcpy(code + displacementAt, &displacement, sizeof displacement);
    pollfd nothing { -1, POLLIN, 0 };
    return write(corpse, m_base, code, sizeof code) && write(corpse, dataPage() + pollfdOffset, &nothing, sizeof nothing);
}

bool ParkingLoop::watch(pid_t corpse, int descriptor) const
{
    return write(corpse, dataPage() + pollfdOffset + offsetof(pollfd, fd), &descriptor, sizeof descriptor);
}

uint64_t ParkingLoop::callSite() const
{
    return m_base + callSiteOffset;
}

user_regs_struct ParkingLoop::parked(const user_regs_struct& own) const
{
    user_regs_struct registers = own;
    registers.rip = m_base;
    registers.rax = 0;
    registers.orig_rax = ~0ull; // in no call: the kernel restarts nothing on the way back to the loop
    return registers;
}

uint64_t ParkingLoop::socketPair() const
{
    return dataPage() + socketPairOffset;
}

std::optional<std::pair<int, int>> ParkingLoop::socketPairMade(pid_t corpse) const
{
    int ends[2] = { -1, -1 };
    if (!read(corpse, socketPair(), ends, sizeof ends))
        return std::nullopt;
    return std::pair(ends[0], ends[1]);
}

uint64_t ParkingLoop::messageHeader() const
{
    return dataPage() + messageHeaderOffset;
}

bool ParkingLoop::layMessageHeader(pid_t corpse) const
{
    uint8_t image[messageHeaderSize] = {};
    const uint64_t at = messageHeader();
    iovec byte { reinterpret_cast<void*>(at + byteOffset), 1 };
    msghdr header {};
    header.msg_iov = reinterpret_cast<iovec*>(at + iovecOffset);
    header.msg_iovlen = 1;
    header.msg_control = reinterpret_cast<void*>(at + controlOffset);
    header.msg_controllen = CMSG_SPACE(sizeof(int));
    std::memcpy(image, &header, sizeof header);
    std::memcpy(image + iovecOffset, &byte, sizeof byte);
    return write(corpse, at, image, sizeof image);
}

int ParkingLoop::passedDescriptor(pid_t corpse) const
{
    uint8_t control[CMSG_LEN(sizeof(int))] = {};
    cmsghdr header {};
    int descriptor = -1;
    if (!read(corpse, messageHeader() + controlOffset, control, sizeof control))
        return -1;
    std::memcpy(&header, control, sizeof header);
    if (header.cmsg_level != SOL_SOCKET || header.cmsg_type != SCM_RIGHTS || header.cmsg_len != CMSG_LEN(sizeof(int)))
        return -1;
    std::memcpy(&descriptor, control + CMSG_LEN(0), sizeof descriptor);
    return descriptor;
}

} // namespace Zor::Linux
