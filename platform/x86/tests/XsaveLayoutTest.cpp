// The processor's XSAVE layout against the kernel's own area for a thread whose registers hold known values.
#include "XsaveLayout.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cpuid.h>
#include <csignal>
#include <cstring>
#include <elf.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using Zor::X86::XsaveLayout;

namespace {

// The default stop goes through the C library, which may use vector registers on the way, so it
// suits the tests that do not compare those.
void stopItself()
{
    ::raise(SIGSTOP);
}

// A child that stops itself under our trace (at once, or once it has loaded its registers); killed and reaped
// when the test ends.
class StoppedChild {
public:
    // The fork happens in the initialiser, so parent and child both run this body. When it returns
    // in the parent, the child is stopped and its registers can be read, or pid() is not positive,
    // which each test asserts against before it goes on.
    explicit StoppedChild(void (*stop)() = stopItself)
        : m_pid(::fork())
    {
        if (m_pid == 0) {
            ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
            // PTRACE_TRACEME comes first, so that the SIGSTOP raised here is a stop the parent may
            // inspect. Should the child ever be continued, _exit keeps it from running the rest of
            // the tests as a second copy of the program.
            stop();
            ::_exit(0);
        }
        int status = 0;
        // A child that ended instead of stopping has been reaped by this wait, and its number may
        // soon belong to another process. Dropping it keeps the destructor from killing that one.
        if (m_pid > 0 && (waitFor(status) != m_pid || !WIFSTOPPED(status)))
            m_pid = -1;
    }
    ~StoppedChild()
    {
        // A failed fork or a lost child leaves -1 here, and kill(-1) would signal every process we
        // may signal.
        if (m_pid > 0) {
            int status = 0;
            ::kill(m_pid, SIGKILL);
            // SIGKILL ends a stopped child too; the wait then collects it, so that no zombie
            // outlives the test.
            waitFor(status);
        }
    }
    // A copy would kill and reap the same pid a second time.
    StoppedChild(const StoppedChild&) = delete;
    StoppedChild& operator=(const StoppedChild&) = delete;

    pid_t pid() const { return m_pid; }

private:
    pid_t waitFor(int& status) const
    {
        pid_t waited;
        // A signal that interrupts the wait says nothing about the child, so the call is repeated;
        // other errors are returned as -1.
        while ((waited = ::waitpid(m_pid, &status, 0)) < 0 && errno == EINTR) { }
        return waited;
    }

    pid_t m_pid;
};

// These are bit numbers in XSTATE_BV. The three of AVX-512 are adjacent, 5 to 7, which lets the
// test below check them together as 0x7 shifted by opmask.
constexpr unsigned avx = 2;
constexpr unsigned opmask = 5;
constexpr unsigned zmmUpperHalves = 6;
constexpr unsigned upperZmm = 7;
constexpr unsigned protectionKeys = 9;

// Every byte of every register different from its neighbours, so that a component read at another offset shows.
struct KnownValues {
    // One row serves a register at each width: its first 16 bytes are the xmm part, the first 32
    // the ymm register, all 64 the zmm register.
    alignas(64) uint8_t vectors[32][64];
    uint16_t masks[8];
    constexpr KnownValues()
        : vectors {}
        , masks {}
    {
        for (unsigned index = 0; index < 32; ++index) {
            // Neighbouring bytes differ by 13 and the same byte of neighbouring registers by 67,
            // modulo 256: vectors[0][0] is 5, vectors[0][1] is 18 and vectors[1][0] is 72.
            for (unsigned at = 0; at < 64; ++at)
                vectors[index][at] = static_cast<uint8_t>(index * 67 + at * 13 + 5);
        }
        for (unsigned index = 0; index < 8; ++index)
            masks[index] = static_cast<uint16_t>(0x5a01 + index * 0x0111);
    }
};
// The values are constant, so the forked child loads the same bytes that the parent later compares
// with.
constexpr KnownValues known;

// The argument becomes both the row and the register: 3 gives a load from 3*64 past the table into
// ymm3. The step stays 64 for ymm as well, because rows are 64 bytes long.
#define ZOR_LOAD_YMM(n) "vmovdqu " #n "*64(%[vectors]), %%ymm" #n "\n"
#define ZOR_LOAD_ZMM(n) "vmovdqu64 " #n "*64(%[vectors]), %%zmm" #n "\n"
#define ZOR_LOAD_MASK(n) "kmovw " #n "*2(%[masks]), %%k" #n "\n"
// kill(getpid(), SIGSTOP) straight after the loads: no library code runs between to touch a vector register.
#define ZOR_STOP_ITSELF "mov %[kill], %%eax\n syscall\n"

// The kill call takes its pid in rdi and its signal in rsi, so both are set up before the loads,
// getpid() included. The syscall instruction itself overwrites rcx and r11 and returns in rax,
// hence their place among the clobbers.
__attribute__((target("avx"))) void loadYmmAndStop()
{
    asm volatile(
        ZOR_LOAD_YMM(0) ZOR_LOAD_YMM(1) ZOR_LOAD_YMM(2) ZOR_LOAD_YMM(3)
        ZOR_LOAD_YMM(4) ZOR_LOAD_YMM(5) ZOR_LOAD_YMM(6) ZOR_LOAD_YMM(7)
        ZOR_LOAD_YMM(8) ZOR_LOAD_YMM(9) ZOR_LOAD_YMM(10) ZOR_LOAD_YMM(11)
        ZOR_LOAD_YMM(12) ZOR_LOAD_YMM(13) ZOR_LOAD_YMM(14) ZOR_LOAD_YMM(15)
        ZOR_STOP_ITSELF
        :
        : [vectors] "r"(known.vectors), [kill] "i"(SYS_kill), "D"(::getpid()), "S"(SIGSTOP)
        : "rax", "rcx", "r11", "memory", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7",
        "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
}

// kmovw loads 16 bits and clears the rest of the mask register, so the saved 64-bit mask is the
// table's value widened with zeros. Needs AVX-512F, which the caller checks first.
__attribute__((target("avx512f"))) void loadZmmAndStop()
{
    asm volatile(
        ZOR_LOAD_ZMM(0) ZOR_LOAD_ZMM(1) ZOR_LOAD_ZMM(2) ZOR_LOAD_ZMM(3)
        ZOR_LOAD_ZMM(4) ZOR_LOAD_ZMM(5) ZOR_LOAD_ZMM(6) ZOR_LOAD_ZMM(7)
        ZOR_LOAD_ZMM(8) ZOR_LOAD_ZMM(9) ZOR_LOAD_ZMM(10) ZOR_LOAD_ZMM(11)
        ZOR_LOAD_ZMM(12) ZOR_LOAD_ZMM(13) ZOR_LOAD_ZMM(14) ZOR_LOAD_ZMM(15)
        ZOR_LOAD_ZMM(16) ZOR_LOAD_ZMM(17) ZOR_LOAD_ZMM(18) ZOR_LOAD_ZMM(19)
        ZOR_LOAD_ZMM(20) ZOR_LOAD_ZMM(21) ZOR_LOAD_ZMM(22) ZOR_LOAD_ZMM(23)
        ZOR_LOAD_ZMM(24) ZOR_LOAD_ZMM(25) ZOR_LOAD_ZMM(26) ZOR_LOAD_ZMM(27)
        ZOR_LOAD_ZMM(28) ZOR_LOAD_ZMM(29) ZOR_LOAD_ZMM(30) ZOR_LOAD_ZMM(31)
        ZOR_LOAD_MASK(0) ZOR_LOAD_MASK(1) ZOR_LOAD_MASK(2) ZOR_LOAD_MASK(3)
        ZOR_LOAD_MASK(4) ZOR_LOAD_MASK(5) ZOR_LOAD_MASK(6) ZOR_LOAD_MASK(7)
        ZOR_STOP_ITSELF
        :
        : [vectors] "r"(known.vectors), [masks] "r"(known.masks), [kill] "i"(SYS_kill), "D"(::getpid()),
        "S"(SIGSTOP)
        : "rax", "rcx", "r11", "memory", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7",
        "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "xmm16", "xmm17", "xmm18",
        "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25", "xmm26", "xmm27", "xmm28", "xmm29",
        "xmm30", "xmm31", "k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7");
}

void loadVectorsAndStop()
{
    // The fallback takes AVX for granted, which the tests that use this function check before they
    // fork. Either path leaves the same low 32 bytes in registers 0 to 15, so the AVX test holds
    // for both.
    if (__builtin_cpu_supports("avx512f"))
        loadZmmAndStop();
    else
        loadYmmAndStop();
}

// The kernel sets iov_len to the bytes it wrote, and the area is cut to that length. A failed
// request gives an empty area, which the size assertions of the callers then report.
std::vector<uint8_t> areaOf(pid_t pid)
{
    std::vector<uint8_t> area(1 << 16);
    iovec given { area.data(), area.size() };
    if (::ptrace(PTRACE_GETREGSET, pid, NT_X86_XSTATE, &given) != 0)
        return {};
    area.resize(given.iov_len);
    return area;
}

void expectBytes(const std::vector<uint8_t>& area, size_t offset, const uint8_t* expected, size_t size,
    const char* registerName, unsigned index)
{
    // A failed ASSERT leaves this helper alone, not the test that called it, but it does keep
    // memcmp from reading past the area.
    ASSERT_LE(offset + size, area.size()) << registerName << index;
    EXPECT_EQ(std::memcmp(area.data() + offset, expected, size), 0)
        << registerName << index << " at " << offset << " in the kernel's area";
}

// Does not check the length: the caller must have made sure that offset + 8 lies inside the area.
uint64_t wordAt(const std::vector<uint8_t>& area, size_t offset)
{
    uint64_t word = 0;
    std::memcpy(&word, area.data() + offset, sizeof word);
    return word;
}

TEST(XsaveLayout, TheKernelsAreaEndsAfterTheLastComponentItEnabled)
{
    StoppedChild child;
    ASSERT_GT(child.pid(), 0) << "a traced child that stopped";
    std::vector<uint8_t> area(1 << 16);
    iovec given { area.data(), area.size() };
    int result = int(::ptrace(PTRACE_GETREGSET, child.pid(), NT_X86_XSTATE, &given));
    // The request is made here and not through areaOf(), which would lose the errno that tells a
    // processor without XSAVE from a real failure.
    if (result != 0 && errno == ENODEV)
        GTEST_SKIP() << "this processor has no XSAVE";
    ASSERT_EQ(result, 0) << std::strerror(errno);
    area.resize(given.iov_len);
    ASSERT_GE(area.size(), XsaveLayout::legacyAndHeaderSize);

    const XsaveLayout& layout = XsaveLayout::processor();
    uint64_t enabled = wordAt(area, XsaveLayout::softwareBytesOffset);
    EXPECT_EQ(enabled & 0x3, 0x3u) << "x87 and SSE are always enabled";
    // The end is asked for the components the kernel enabled, not for all the processor has, since
    // the latter may reach further than the kernel's area.
    EXPECT_EQ(layout.endOf(enabled), area.size());
    EXPECT_EQ(XsaveLayout::componentsInUse(area), wordAt(area, XsaveLayout::headerOffset));
    EXPECT_EQ(XsaveLayout::componentsInUse(area) & ~enabled, 0u) << "only enabled components are in use";
    EXPECT_GE(layout.largestSize(), area.size()) << "room for the kernel's area";
}

TEST(XsaveLayout, TheLegacyComponentsLieBeforeTheHeader)
{
    const XsaveLayout& layout = XsaveLayout::processor();
    // With no extended component asked for, the end is that of the header: 512 + 64 = 576.
    EXPECT_EQ(layout.endOf(0), XsaveLayout::legacyAndHeaderSize);
    EXPECT_EQ(layout.endOf(0x3), XsaveLayout::legacyAndHeaderSize) << "x87 and SSE lie in the legacy area";
    EXPECT_EQ(layout.components() & 0x3, 0x3u);
}

// The kernel's area of a child that loaded known values into its vector registers, each component found where
// the layout says the processor saves it.
TEST(XsaveLayout, AvxsUpperHalvesLieWhereTheKernelSavesThem)
{
    if (!__builtin_cpu_supports("avx"))
        GTEST_SKIP() << "this processor has no AVX";
    StoppedChild child(loadVectorsAndStop);
    ASSERT_GT(child.pid(), 0) << "a traced child that stopped";
    std::vector<uint8_t> area = areaOf(child.pid());
    const XsaveLayout& layout = XsaveLayout::processor();
    ASSERT_TRUE(layout.components() >> avx & 1);
    ASSERT_GE(area.size(), layout.endOf(1ull << avx));
    // The component holds just bytes 16 to 31 of each ymm register, 16 apiece, as the low halves
    // lie in the legacy area. Those of ymm3 are at its offset + 48.
    for (unsigned index = 0; index < 16; ++index)
        expectBytes(area, layout.offsetOf(avx) + 16 * index, known.vectors[index] + 16, 16, "ymm", index);
}

TEST(XsaveLayout, Avx512sMasksAndRegistersLieWhereTheKernelSavesThem)
{
    if (!__builtin_cpu_supports("avx512f"))
        GTEST_SKIP() << "this processor has no AVX-512";
    StoppedChild child(loadVectorsAndStop);
    ASSERT_GT(child.pid(), 0) << "a traced child that stopped";
    std::vector<uint8_t> area = areaOf(child.pid());
    const XsaveLayout& layout = XsaveLayout::processor();
    ASSERT_EQ(layout.components() >> opmask & 0x7, 0x7u);
    ASSERT_GE(area.size(), layout.endOf(0x7ull << opmask));
    for (unsigned index = 0; index < 8; ++index) {
        // Each mask takes 8 bytes in the area, so the 16-bit value is widened before its bytes are
        // compared.
        uint64_t mask = known.masks[index];
        expectBytes(area, layout.offsetOf(opmask) + 8 * index, reinterpret_cast<const uint8_t*>(&mask), 8, "k",
            index);
    }
    // Registers 0 to 15 are split over three places; this component has their bytes 32 to 63.
    for (unsigned index = 0; index < 16; ++index)
        expectBytes(area, layout.offsetOf(zmmUpperHalves) + 32 * index, known.vectors[index] + 32, 32, "zmm", index);
    // Registers 16 to 31 have no part elsewhere and are saved whole, counted from 16: zmm17 is at
    // the component's offset + 64.
    for (unsigned index = 16; index < 32; ++index)
        expectBytes(area, layout.offsetOf(upperZmm) + 64 * (index - 16), known.vectors[index], 64, "zmm", index);
}

// A child has the PKRU of the parent that forked it.
TEST(XsaveLayout, PkruLiesWhereTheKernelSavesIt)
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Without OSPKE the rdpkru below would raise an invalid-opcode fault and end the test program.
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) || !(ecx & bit_OSPKE))
        GTEST_SKIP() << "this processor has no protection keys, or the kernel left them off";
    uint32_t pkru = 0;
    // The instruction demands 0 in ecx and clears edx, so edx is named as an output. It runs
    // before the fork, so that parent and child share the value.
    asm volatile("rdpkru" : "=a"(pkru), "=d"(edx) : "c"(0));
    StoppedChild child;
    ASSERT_GT(child.pid(), 0) << "a traced child that stopped";
    std::vector<uint8_t> area = areaOf(child.pid());
    const XsaveLayout& layout = XsaveLayout::processor();
    ASSERT_TRUE(layout.components() >> protectionKeys & 1);
    // The component is 8 bytes long but PKRU fills the first 4, which are all that is compared.
    ASSERT_EQ(layout.sizeOf(protectionKeys), 8u);
    expectBytes(area, layout.offsetOf(protectionKeys), reinterpret_cast<const uint8_t*>(&pkru), sizeof pkru, "pkru",
        0);
}

TEST(XsaveLayout, ALayoutHeldAsDataLeavesOutWhatNoAreaCouldHold)
{
    // Two entries stand, 2 and 9. The others fail one condition each: 1 is a legacy component, 5
    // has no size, 6 starts at 512 inside the header, and 63 is past the last number.
    const XsaveLayout::Component components[] = { { 2, 576, 256 }, { 1, 160, 256 }, { 5, 832, 0 },
        { 6, 512, 64 }, { 63, 4096, 8 }, { 9, 2432, 8 } };
    XsaveLayout layout(components);
    // Bits 0 and 1 are there from the start: 0x3 + 0x4 for component 2 + 0x200 for component 9.
    // The largest size below is the end of component 9, 2432 + 8.
    EXPECT_EQ(layout.components(), 0x207u);
    EXPECT_EQ(layout.offsetOf(9), 2432u);
    EXPECT_EQ(layout.sizeOf(9), 8u);
    EXPECT_EQ(layout.sizeOf(6), 0u);
    EXPECT_EQ(layout.sizeOf(63), 0u);
    EXPECT_EQ(layout.endOf(1u << 2), 832u);
    EXPECT_EQ(layout.largestSize(), 2440u);
}

TEST(XsaveLayout, AnAreaWithoutAHeaderHasNothingInUse)
{
    std::vector<uint8_t> area(XsaveLayout::legacyAndHeaderSize, 0xff);
    EXPECT_EQ(XsaveLayout::componentsInUse(area), ~0ull);
    // At 575 bytes the header is no longer whole, and the word is ignored although its own 8 bytes
    // are still there.
    area.pop_back();
    EXPECT_EQ(XsaveLayout::componentsInUse(area), 0u);
    EXPECT_EQ(XsaveLayout::componentsInUse({}), 0u);
}

} // namespace
