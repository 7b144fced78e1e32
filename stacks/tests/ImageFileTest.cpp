// Where an image's ELF file comes from: the file the process mapped, even when it has been deleted since, or the
// image's own bytes in the corpse, which must describe the same code.
#include "StackNames.h"
#include "StackTargetProcess.h"

#include "stacks/DebugFiles.h"
#include "stacks/ImageFile.h"
#include "stacks/MappedImage.h"
#include "stacks/Unwinder.h"

#include "ScratchDirectory.h"

#include "corpse/CorpseProcess.h"
#include "corpse/CorpseSnapshot.h"

#include <details/SnapshotDetails.h>

#include <elfutils/libdwfl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

using namespace Zor::Stacks;

namespace ZorStacksTest {

namespace {

// A target's snapshot and its images, and libdwfl over one of them.
class ImageFileTest : public testing::Test {
protected:
    // gtest skips the test body when an assertion here fails, but still runs TearDown, so a
    // half-built fixture must remain destructible.
    void SetUp() override
    {
        ASSERT_TRUE(m_target.isReady());
        RefPtr<Zor::Corpse::Process> process = Zor::Corpse::Process::create(m_target.pid());
        ASSERT_TRUE(process->attach()) << "snapshotting the target needs the right to trace it";
        m_snapshot = std::make_unique<Zor::Corpse::Snapshot>(process);
        ASSERT_TRUE(m_snapshot->isValid());
        Zor::Corpse::SnapshotDetails details(*m_snapshot);
        // Falls back to 0, the pid with which a test below leaves ImageFile::open nothing but
        // memory; the mapped-file test would then fail on the source it gets.
        m_filesPid = details.corpsePid().value_or(0);
        m_images = MappedImage::find(details.regions());
        m_memory = std::make_unique<StackMemory>(m_snapshot->memory());
    }

    void TearDown() override
    {
        // Set only by report(), so still null in a test that never reports a module or whose SetUp
        // stopped early. Names and modules obtained from libdwfl last until this call.
        if (m_dwfl)
            dwfl_end(m_dwfl);
    }

    // Matches the whole path exactly, and gives null when no image has it. The pointer goes into
    // m_images, so it holds only while that vector is left as SetUp filled it.
    const MappedImage* image(const std::string& path) const
    {
        auto found = std::find_if(m_images.begin(), m_images.end(),
            [&](const MappedImage& candidate) { return candidate.path == path; });
        return found == m_images.end() ? nullptr : &*found;
    }

    // Call it at most once in a test: it stores a new session in m_dwfl, and TearDown ends just
    // the one stored last. The file is taken by value because its descriptor is released to
    // libdwfl.
    Dwfl_Module* report(const MappedImage& image, ImageFile file)
    {
        // No separate debug files: the image alone.
        static const Dwfl_Callbacks callbacks { nullptr, DebugFiles::find, nullptr, nullptr };
        m_dwfl = dwfl_begin(&callbacks);
        // libdwfl accepts modules only between the begin and end of a report, and the lookups the
        // tests make come after the end.
        dwfl_report_begin(m_dwfl);
        // The last argument, false, makes image.start() the address where the module begins rather
        // than a bias added to the file's own addresses. Addresses from the process can then be
        // looked up as they are.
        Dwfl_Module* module
            = dwfl_report_elf(m_dwfl, image.path.c_str(), image.path.c_str(), file.release(), image.start(), false);
        dwfl_report_end(m_dwfl, nullptr, nullptr);
        // Null when libdwfl refused the file; callers assert on it and print its last error,
        // dwfl_errmsg(-1).
        return module;
    }

    // Members are destroyed in reverse order, so the target outlives the snapshot taken of it, and
    // the snapshot outlives m_memory, which was made from it.
    StackTargetProcess m_target;
    std::unique_ptr<Zor::Corpse::Snapshot> m_snapshot;
    std::unique_ptr<StackMemory> m_memory;
    // Built at each call, since m_filesPid is known only once SetUp has run.
    Zor::Linux::FilesInRoot root() const { return Zor::Linux::FilesInRoot::of(m_filesPid); }

    pid_t m_filesPid { 0 };
    DebugInfoBudget m_budget;
    std::vector<MappedImage> m_images;
    Dwfl* m_dwfl { nullptr };
};

TEST_F(ImageFileTest, TheProgramIsReadFromTheFileTheProcessMapped)
{
    const MappedImage* program = image(StackTargetProcess::defaultProgram());
    ASSERT_TRUE(program);
    EXPECT_EQ(ImageFile::open(*program, m_filesPid, root(), *m_memory, m_budget).source(),
        ImageFile::Source::MappedFile);
}

TEST_F(ImageFileTest, AnImageCopiedFromMemoryNamesTheFunctionsItExports)
{
    const MappedImage* program = image(StackTargetProcess::defaultProgram());
    ASSERT_TRUE(program);
    // Without a process to find files through, only memory is left.
    ImageFile file = ImageFile::open(*program, 0, root(), *m_memory, m_budget);
    ASSERT_EQ(file.source(), ImageFile::Source::Memory);
    Dwfl_Module* module = report(*program, std::move(file));
    ASSERT_TRUE(module) << dwfl_errmsg(-1);

    // The program exports its functions, so that its dynamic symbol table, which is mapped, names them.
    std::vector<ThreadStack> stacks = Unwinder(*m_snapshot).unwindAll();
    // The Unwinder's trace of this thread supplies an address known to be in blockInRead; the
    // module read from memory must then give the same name for it.
    uint64_t tid = m_target.threads().at("no-tables");
    auto stack = std::find_if(stacks.begin(), stacks.end(),
        [&](const ThreadStack& candidate) { return candidate.threadId == tid; });
    ASSERT_NE(stack, stacks.end());
    auto exported = std::find_if(stack->frames.begin(), stack->frames.end(),
        [](const Frame& frame) { return frame.function == "blockInRead"; });
    ASSERT_NE(exported, stack->frames.end()) << describeFrames(*stack);
    const char* name = dwfl_module_addrname(module, exported->lookupPc());
    ASSERT_TRUE(name) << dwfl_errmsg(-1);
    EXPECT_STREQ(name, "blockInRead");
    const unsigned char* bits = nullptr;
    GElf_Addr vaddr = 0;
    // The length is 0 when the module has no build ID and negative on an error, and bits is usable
    // only when it is positive.
    int length = dwfl_module_build_id(module, &bits, &vaddr);
    ASSERT_GT(length, 0);
    std::string buildId;
    for (int i = 0; i < length; ++i) {
        // Two digits and the terminating null. The padding matters: bytes 0x0a 0x0b must give
        // "0a0b", where plain %x would give "ab".
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", bits[i]);
        buildId += digits;
    }
    EXPECT_EQ(buildId, exported->module.buildId);
}

TEST_F(ImageFileTest, TheKernelsImageComesFromMemoryWithItsSymbols)
{
    const MappedImage* vdso = image("[vdso]");
    ASSERT_TRUE(vdso);
    // Given the same pid as the mapped-file test, yet memory is expected: the kernel supplies this
    // image and no file on disk stands behind it.
    ImageFile file = ImageFile::open(*vdso, m_filesPid, root(), *m_memory, m_budget);
    ASSERT_EQ(file.source(), ImageFile::Source::Memory);
    Dwfl_Module* module = report(*vdso, std::move(file));
    ASSERT_TRUE(module) << dwfl_errmsg(-1);
    bool found = false;
    // Must come before dwfl_module_getsym, as it loads the table. On failure it returns -1, so the
    // loop never runs and the test fails on found.
    int count = dwfl_module_getsymtab(module);
    for (int i = 0; i < count && !found; ++i) {
        GElf_Sym symbol;
        const char* name = dwfl_module_getsym(module, i, &symbol, nullptr);
        // The null check comes first because a std::string cannot be made from a null name. This
        // is the x86-64 name of the function; arm64 calls it __kernel_clock_gettime.
        found = name && std::string(name) == "__vdso_clock_gettime";
    }
    EXPECT_TRUE(found);
}

TEST(DeletedImageTest, AProgramDeletedSinceItStartedIsStillReadThroughTheProcess)
{
    Zor::Testing::ScratchDirectory scratch;
    ASSERT_TRUE(scratch.valid());
    std::filesystem::path copy = scratch.path() / "zor-stacks-test-target";
    std::filesystem::copy_file(StackTargetProcess::defaultProgram(), copy);
    StackTargetProcess target({}, copy.string());
    ASSERT_TRUE(target.isReady());
    // Only after isReady(): the program has to be started from this path first. Removing it takes
    // away the name, while the kernel keeps the contents for as long as the process maps them.
    std::filesystem::remove(copy);
    RefPtr<Zor::Corpse::Process> process = Zor::Corpse::Process::create(target.pid());
    ASSERT_TRUE(process->attach());
    Zor::Corpse::Snapshot snapshot(process);
    ASSERT_TRUE(snapshot.isValid());
    std::vector<ThreadStack> stacks = Unwinder(snapshot).unwindAll();
    uint64_t readChainTid = target.threads().at("read-chain");
    auto stack = std::find_if(stacks.begin(), stacks.end(),
        [&](const ThreadStack& candidate) { return candidate.threadId == readChainTid; });
    ASSERT_NE(stack, stacks.end());
    auto readB = std::find_if(stack->frames.begin(), stack->frames.end(),
        [](const Frame& frame) { return frame.function == "readB"; });
    ASSERT_NE(readB, stack->frames.end()) << describeFrames(*stack);
    // The symbol table and the lines come from the file, which only the process can still reach.
    EXPECT_EQ(readB->location.line, callLines().at("readB"));
    // Linux appends " (deleted)" to the path of a mapping whose file was unlinked, and the
    // module's path keeps that suffix.
    EXPECT_EQ(readB->module.path, copy.string() + " (deleted)");
}

// The stripped target finds its lines in the debug file its .gnu_debuglink names, where debuggers look for it, and
// only in a file whose CRC is the one the link recorded.
TEST(DebugLinkTest, TheDebugFileIsFoundBesideTheImageOrInDotDebugWhenItsCrcMatches)
{
    const std::filesystem::path stripped = ZOR_STACKS_DEBUG_LINKED_TARGET;
    const std::filesystem::path debugFile = stripped.string() + ".debug";
    // The name without its directory, as .gnu_debuglink records it; the copy must bear this very
    // name to be found.
    const std::string linkName = debugFile.filename().string();
    struct Case {
        const char* name;
        const char* debugDirectory; // where in the program's directory the debug file goes
        bool altered;               // a byte added: the right name, not the right file
        bool linesFound;
    };
    const Case cases[] = {
        { "beside the program", "", false, true },
        { "in .debug beside it", ".debug", false, true },
        { "another file of that name", "", true, false },
    };
    for (const Case& test : cases) {
        // A new directory for each case: in a shared one, the good copy left in .debug by the
        // second case could supply the lines the third expects to be missing.
        Zor::Testing::ScratchDirectory scratch;
        ASSERT_TRUE(scratch.valid());
        std::filesystem::path program = scratch.path() / stripped.filename();
        std::filesystem::copy_file(stripped, program);
        // With an empty debugDirectory this is the scratch directory itself, which exists already;
        // create_directories does not treat that as an error.
        std::filesystem::create_directories(scratch.path() / test.debugDirectory);
        std::filesystem::path debugCopy = scratch.path() / test.debugDirectory / linkName;
        std::filesystem::copy_file(debugFile, debugCopy);
        if (test.altered) {
            // The braces close the stream, which writes the byte out before the target starts. The
            // CRC covers the whole file, so a byte after the end of the debug information changes
            // it and leaves that information readable.
            std::ofstream append(debugCopy, std::ios::app | std::ios::binary);
            append.put('\0');
        }
        StackTargetProcess target({}, program.string());
        ASSERT_TRUE(target.isReady()) << test.name;
        RefPtr<Zor::Corpse::Process> process = Zor::Corpse::Process::create(target.pid());
        ASSERT_TRUE(process->attach());
        Zor::Corpse::Snapshot snapshot(process);
        ASSERT_TRUE(snapshot.isValid());
        std::vector<ThreadStack> stacks = Unwinder(snapshot).unwindAll();
        uint64_t tid = target.threads().at("read-chain");
        auto stack = std::find_if(stacks.begin(), stacks.end(),
            [&](const ThreadStack& candidate) { return candidate.threadId == tid; });
        ASSERT_NE(stack, stacks.end()) << test.name;
        auto readB = std::find_if(stack->frames.begin(), stack->frames.end(),
            [](const Frame& frame) { return frame.function == "readB"; });
        // The symbol table stays in the stripped program; the lines are only in the debug file.
        ASSERT_NE(readB, stack->frames.end()) << test.name << describeFrames(*stack);
        EXPECT_EQ(readB->location.line, test.linesFound ? callLines().at("readB") : 0u) << test.name;
    }
}

} // namespace

} // namespace ZorStacksTest
