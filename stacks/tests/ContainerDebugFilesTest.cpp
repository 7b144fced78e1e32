// A target in a root of its own, as a container's process is, whose debug files were planted against whoever reads
// its stacks from the host: a link to the host's files, a FIFO, a device, a file too large to check and one whose
// compressed sections claim more memory than the machine has. Each is passed over, with a reason where a budget
// decided, and the stacks come back whole; the container's own debug file is found where a debugger run inside it
// would find it.
#include "StackNames.h"
#include "StackTargetProcess.h"

#include "stacks/Unwinder.h"

#include "corpse/CorpseProcess.h"
#include "corpse/CorpseSnapshot.h"

#include "ScratchDirectory.h"

#include <gelf.h>
#include <libelf.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace Zor::Stacks;

namespace ZorStacksTest {

namespace {

const std::filesystem::path stripped = ZOR_STACKS_DEBUG_LINKED_TARGET;
// The suffix goes after the whole file name, so a target x has x.debug; the rows that plant by
// debug link use that same name in ctr.
const std::filesystem::path debugFile = stripped.string() + ".debug";

// Finds the build id among the note sections and spells it as a debug file's path: bytes ab cd ef
// give usr/lib/debug/.build-id/ab/cdef.debug. The path is relative because joining an absolute one
// to a root would discard the root. Empty when no note holds a build id.
std::string buildIdPath(const std::filesystem::path& elfFile)
{
    int fd = ::open(elfFile.c_str(), O_RDONLY | O_CLOEXEC);
    // libelf wants its version agreed before elf_begin.
    elf_version(EV_CURRENT);
    Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
    std::string path;
    for (Elf_Scn* section = elf_nextscn(elf, nullptr); section && path.empty(); section = elf_nextscn(elf, section)) {
        GElf_Shdr header;
        if (!gelf_getshdr(section, &header) || header.sh_type != SHT_NOTE)
            continue;
        Elf_Data* data = elf_getdata(section, nullptr);
        GElf_Nhdr note;
        size_t nameOffset = 0, descOffset = 0;
        // gelf_getnote returns the offset of the next note and 0 after the last, which ends the
        // loop; a section without data is not entered at all.
        for (size_t offset = 0; data && (offset = gelf_getnote(data, offset, &note, &nameOffset, &descOffset)) > 0;) {
            if (note.n_type != NT_GNU_BUILD_ID)
                continue;
            const auto* bits = static_cast<const unsigned char*>(data->d_buf) + descOffset;
            char digits[3];
            path = "usr/lib/debug/.build-id/";
            for (size_t i = 0; i < note.n_descsz; ++i) {
                std::snprintf(digits, sizeof digits, "%02x", bits[i]);
                path += digits;
                if (i == 0)
                    path += '/';
            }
            path += ".debug";
            // Leaves the notes only; the outer loop then stops because path is no longer empty.
            break;
        }
    }
    elf_end(elf);
    ::close(fd);
    return path;
}

// The debug file, its sections compressed, with three of them claiming a gibibyte each once inflated.
bool writeCompressionBomb(const std::filesystem::path& path)
{
    // zlib-gabi puts an Elf64_Chdr at the start of each section it compresses and sets
    // SHF_COMPRESSED, which the loop below relies on to find them.
    std::string command = "objcopy --compress-debug-sections=zlib-gabi '" + debugFile.string() + "' '"
        + path.string() + "'";
    if (std::system(command.c_str()) != 0)
        return false;
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    elf_version(EV_CURRENT);
    Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
    int claimed = 0;
    for (Elf_Scn* section = elf_nextscn(elf, nullptr); section && claimed < 3; section = elf_nextscn(elf, section)) {
        GElf_Shdr header;
        if (!gelf_getshdr(section, &header) || !(header.sh_flags & SHF_COMPRESSED))
            continue;
        uint64_t gibibyte = 1ull << 30;
        // Overwrites only the size in the compression header, past libelf and straight into the
        // file: for a section at 0x1000 the eight bytes land at 0x1008. The compressed data stays
        // as it was, so the file remains small while its claim grows.
        if (::pwrite(fd, &gibibyte, sizeof gibibyte, off_t(header.sh_offset + offsetof(Elf64_Chdr, ch_size)))
            == sizeof gibibyte)
            ++claimed;
    }
    elf_end(elf);
    ::close(fd);
    // With fewer than three sections changed the claim would fall short of 3 GiB, so the row fails
    // in its planting.
    return claimed == 3;
}

// One row of the test: what is planted, and what readB's frame must then show.
struct Plant {
    const char* name;
    // Puts what the row plants into the container's root; the host's own copy of the debug file is given.
    std::function<bool(const std::filesystem::path& root, const std::filesystem::path& hostDebugFile)> plant;
    bool linesFound;
    // Null expects an empty reason, also for the links and FIFOs that are passed over without one.
    const char* passedOver; // what the reason names, when a budget passes the file over
};

// Builds a small root with the stripped program in ctr, and a second directory outside it that
// holds a good copy of the debug file.
class ContainerDebugFilesTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(::geteuid(), 0u) << "a container's process needs root to make";
        ASSERT_TRUE(root.valid() && host.valid());
        hostDebugFile = host.path() / "only-on-the-host.debug";
        // A real debug file, so that a planted link followed into the host would give readB its
        // line and fail the row.
        std::filesystem::copy_file(debugFile, hostDebugFile);
        std::filesystem::create_directories(root.path() / "ctr");
        std::filesystem::create_directories(root.path() / "usr/lib/x86_64-linux-gnu");
        // Relative links, so they lead to the same place whether followed from the host or after
        // chroot. The loader is looked for under /lib64, which has to reach the directory the
        // libraries are bound to.
        std::filesystem::create_symlink("usr/lib", root.path() / "lib");
        std::filesystem::create_symlink("usr/lib/x86_64-linux-gnu", root.path() / "lib64");
        std::filesystem::copy_file(stripped, root.path() / "ctr" / stripped.filename());
        buildId = buildIdPath(stripped);
        // An empty path joined to the root would name the root directory itself, and the build id
        // rows would plant nothing useful.
        ASSERT_FALSE(buildId.empty());
    }

    // The target's read-chain thread, run in the root with the host's C library bound in.
    const Frame* readB(std::vector<ThreadStack>& stacks, const StackTargetProcess& target)
    {
        uint64_t tid = target.threads().at("read-chain");
        for (const ThreadStack& stack : stacks) {
            if (stack.threadId != tid)
                continue;
            // Looks by function name, which every row must yield, even where the debug file is
            // passed over. The pointer returned points into stacks, so the caller has to keep
            // them.
            auto found = std::find_if(stack.frames.begin(), stack.frames.end(),
                [](const Frame& frame) { return frame.function == "readB"; });
            return found == stack.frames.end() ? nullptr : &*found;
        }
        return nullptr;
    }

    std::string inside() const
    {
        // The bind mount is made inside the mount namespace that unshare opens, so it goes away
        // with the target. The exec lets chroot, and then the target, take over the shell's
        // process, which keeps its pid.
        const std::string libraries = (root.path() / "usr/lib/x86_64-linux-gnu").string();
        return "mount --bind -o ro /usr/lib/x86_64-linux-gnu '" + libraries + "' && exec chroot '"
            + root.path().string() + "' /ctr/" + stripped.filename().string();
    }

    Zor::Testing::ScratchDirectory root;
    Zor::Testing::ScratchDirectory host;
    std::filesystem::path hostDebugFile;
    std::string buildId; // its path below the root
};

TEST_F(ContainerDebugFilesTest, PlantedDebugFilesArePassedOverAndTheContainersOwnIsFound)
{
    const std::string link = stripped.filename().string() + ".debug";
    // Creates the parent directories first, since the cleaning before each row removes dev and
    // usr/lib/debug.
    auto at = [](const std::filesystem::path& path) {
        std::filesystem::create_directories(path.parent_path());
        return path;
    };
    auto symlink = [&](const std::string& to, const std::filesystem::path& path) {
        std::filesystem::create_symlink(to, at(path));
        return true;
    };
    // Steps up beyond the top stay at /, so a surplus does no harm. The host path appended starts
    // with its own slash: seen from the host the link reaches the host's file, but resolved inside
    // the root it stops at the root's top, where that path does not exist.
    const std::string climb = "../../../../../../../../../..";
    const Plant plants[] = {
        { "its own debug file beside the program",
            [&](const auto& r, const auto&) { return std::filesystem::copy_file(debugFile, r / "ctr" / link); }, true,
            nullptr },
        { "a build id link to a host file",
            [&](const auto& r, const auto& h) { return symlink(h.string(), r / buildId); }, false, nullptr },
        { "a build id link that climbs to a host file",
            [&](const auto& r, const auto& h) { return symlink(climb + h.string(), r / buildId); }, false, nullptr },
        { "a debug link to a host file",
            [&](const auto& r, const auto& h) { return symlink(h.string(), r / "ctr" / link); }, false, nullptr },
        { "a debug link that climbs to a host file",
            [&](const auto& r, const auto& h) { return symlink(climb + h.string(), r / "ctr" / link); }, false,
            nullptr },
        { "a FIFO by build id", [&](const auto& r, const auto&) { return ::mkfifo(at(r / buildId).c_str(), 0600) == 0; },
            false, nullptr },
        { "a FIFO by debug link",
            [&](const auto& r, const auto&) { return ::mkfifo(at(r / "ctr" / link).c_str(), 0600) == 0; }, false,
            nullptr },
        { "a link to the container's /dev/zero",
            [&](const auto& r, const auto&) {
                // Device 1, 5 is Linux's zero device, whose reads never come to an end. The link
                // is absolute, so inside the root it leads to this node and not to the host's.
                return ::mknod(at(r / "dev/zero").c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0
                    && symlink("/dev/zero", r / "ctr" / link);
            },
            false, nullptr },
        { "a sparse file of 20 GB by debug link",
            [&](const auto& r, const auto&) {
                // Extending an empty file takes almost no disk space, yet its length is 20 << 30,
                // or 21474836480 bytes. A debug link is checked by a CRC over the whole file, so
                // that length is the cost the budget has to refuse.
                std::ofstream(r / "ctr" / link).close();
                return ::truncate((r / "ctr" / link).c_str(), 20ll << 30) == 0;
            },
            false, "CRC" },
        { "compressed sections that claim 3 GiB",
            [&](const auto& r, const auto&) { return writeCompressionBomb(at(r / buildId)); }, false,
            "compressed sections" },
    };
    // What earlier rows planted goes first; the debug file of the first row, left in ctr, would
    // otherwise give later rows their lines. The program stays, as only its .debug neighbour is
    // removed.
    for (const Plant& row : plants) {
        SCOPED_TRACE(row.name);
        // Each row in a root of its own.
        for (const char* planted : { "ctr/zor-stacks-test-target.debug", "dev", "usr/lib/debug" })
            std::filesystem::remove_all(root.path() / planted);
        ASSERT_TRUE(row.plant(root.path(), hostDebugFile));
        StackTargetProcess target({ "--mount", "/bin/sh", "-c", inside() }, "/usr/bin/unshare");
        ASSERT_TRUE(target.isReady());
        RefPtr<Zor::Corpse::Process> process = Zor::Corpse::Process::create(target.pid());
        ASSERT_TRUE(process->attach());
        Zor::Corpse::Snapshot snapshot(process);
        ASSERT_TRUE(snapshot.isValid());
        // The temporary Unwinder dies at the end of this statement, before the snapshot, as it
        // must; the stacks own their strings and outlive it.
        std::vector<ThreadStack> stacks = Unwinder(snapshot).unwindAll();
        const Frame* frame = readB(stacks, target);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->location.line, row.linesFound ? callLines().at("readB") : 0u);
        if (row.passedOver)
            EXPECT_NE(frame->module.passedOver.find(row.passedOver), std::string::npos) << frame->module.passedOver;
        else
            EXPECT_EQ(frame->module.passedOver, "");
    }
}

} // namespace

} // namespace ZorStacksTest
