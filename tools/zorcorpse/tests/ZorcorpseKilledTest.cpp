// zorcorpse killed outright (SIGKILL, which nothing can hold back) while it writes a file of a few hundred MiB: at
// any instant, the name holds nothing or the whole file, nothing is left beside it, and the file being written is
// freed with the program, as a file without a name is.
#include "FileBeingWritten.h"
#include "ProcessCensus.h"
#include "ProgramRun.h"
#include "SampleProcess.h"
#include "ScratchDirectory.h"
#include "Zorcorpse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace ZorcorpseTest;

namespace {

using Clock = std::chrono::steady_clock;

// The sample's memory is this byte throughout.
constexpr uint8_t memoryByte = 0xa5;

// A file mapped whole for reading; empty when it cannot be.
class MappedFile {
public:
    explicit MappedFile(const std::string& path)
    {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat status {};
        if (fd >= 0 && fstat(fd, &status) == 0 && status.st_size > 0) {
            void* mapped = mmap(nullptr, static_cast<size_t>(status.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (mapped != MAP_FAILED)
                m_bytes = { static_cast<const uint8_t*>(mapped), static_cast<size_t>(status.st_size) };
        }
        if (fd >= 0)
            close(fd);
    }
    ~MappedFile()
    {
        if (!m_bytes.empty())
            munmap(const_cast<uint8_t*>(m_bytes.data()), m_bytes.size());
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    std::span<const uint8_t> bytes() const { return m_bytes; }

private:
    std::span<const uint8_t> m_bytes;
};

std::string headOf(const std::string& path)
{
    std::string head(64, '\0');
    std::ifstream file(path, std::ios::binary);
    file.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(file.gcount()));
    return head;
}

bool allAre(std::span<const uint8_t> bytes, uint8_t value)
{
    return !bytes.empty() && std::all_of(bytes.begin(), bytes.end(), [value](uint8_t each) { return each == value; });
}

// What is wrong with a core of the sample, or nothing: its segments lie within the file and end where it ends, and
// the segment of the sample's memory holds the memory's bytes.
std::optional<std::string> faultOfCore(std::span<const uint8_t> core, uint64_t memory, uint64_t memoryBytes)
{
    Elf64_Ehdr header {};
    if (core.size() < sizeof header)
        return "shorter than an ELF header";
    std::memcpy(&header, core.data(), sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_type != ET_CORE || header.e_phnum == PN_XNUM)
        return "not a core of a few segments";
    if (header.e_phoff + uint64_t { header.e_phnum } * sizeof(Elf64_Phdr) > core.size())
        return "its segment headers run past its end";
    uint64_t end = 0;
    bool memoryFound = false;
    for (size_t index = 0; index < header.e_phnum; ++index) {
        Elf64_Phdr segment {};
        std::memcpy(&segment, core.data() + header.e_phoff + index * sizeof segment, sizeof segment);
        end = std::max(end, segment.p_offset + segment.p_filesz);
        // The kernel may have merged the memory's mapping with one beside it (6.1 does): the segment holds it.
        if (segment.p_type != PT_LOAD || segment.p_vaddr > memory || memory - segment.p_vaddr > segment.p_memsz
            || memoryBytes > segment.p_memsz - (memory - segment.p_vaddr))
            continue;
        memoryFound = true;
        const uint64_t at = segment.p_offset + (memory - segment.p_vaddr);
        if (memoryBytes > segment.p_filesz - (memory - segment.p_vaddr) || at + memoryBytes > core.size()
            || !allAre(core.subspan(at, memoryBytes), memoryByte))
            return "the segment of the sample's memory does not hold its bytes";
    }
    if (end != core.size())
        return "its segments end at " + std::to_string(end) + " of " + std::to_string(core.size()) + " bytes";
    if (!memoryFound)
        return "no segment of the sample's memory";
    return std::nullopt;
}

size_t entriesIn(const std::filesystem::path& directory)
{
    return std::distance(std::filesystem::directory_iterator(directory), {});
}

// The tracer of a killed zorcorpse ends on its own, letting the target go; a snapshot started before then would
// find the target traced.
bool tracerGone(const std::string& pid)
{
    for (int tries = 0; tries < 5000; ++tries) {
        if (Zor::Linux::Testing::processesWithArgument(pid).empty())
            return true;
        usleep(1000);
    }
    return false;
}

} // namespace

TEST(ZorcorpseKilled, LeavesTheWholeFileOrNothingAtAnyInstant)
{
    SampleProcess sample({ "--megabytes", "384" });
    ASSERT_TRUE(sample.isReady()) << "the sample target did not start";
    Zor::Testing::ScratchDirectory scratch;
    ASSERT_TRUE(scratch.valid());
    const std::string pid = std::to_string(sample.pid());
    const uint64_t memory = sample.address("memory");
    const uint64_t memoryBytes = std::strtoull(sample.value("memory", 1).c_str(), nullptr, 10);
    ASSERT_TRUE(memory && memoryBytes) << "the target says where its memory is";
    const std::string file = (scratch.path() / "out").string();
    const std::string program = ZORCORPSE_PATH;

    const struct {
        const char* what;
        std::vector<std::string> command;
        bool core;
        bool replacing; // an old file is there, which the name holds until the new one is whole
    } cases[] {
        { "core", { "core", pid, "-o", file }, true, false },
        { "core --sync", { "core", pid, "-o", file, "--sync" }, true, false },
        { "core --force", { "core", pid, "-o", file, "--force" }, true, true },
        { "read -o", { "read", "--raw", pid, sample.value("memory"), std::to_string(memoryBytes), "-o", file }, false,
            false },
    };
    const std::string old = "the old file";
    auto faultOfFile = [&](bool core) -> std::optional<std::string> {
        MappedFile written(file);
        if (core)
            return faultOfCore(written.bytes(), memory, memoryBytes);
        if (written.bytes().size() != memoryBytes || !allAre(written.bytes(), memoryByte))
            return "not the sample's memory";
        return std::nullopt;
    };
    constexpr int rounds = 12;
    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        // How long a whole run takes here, so that the kills fall all through one.
        const Clock::time_point began = Clock::now();
        ProgramRun whole = zorcorpse(test.command);
        const auto duration = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began);
        ASSERT_EQ(whole.status, 0) << whole.err;
        ASSERT_EQ(faultOfFile(test.core), std::nullopt);
        std::filesystem::remove(file);

        int killedMidway = 0;
        std::uniform_int_distribution<int64_t> instant(0, duration.count());
        int hiddenLeft = 0;
        for (int round = 0; round < rounds; ++round) {
            if (test.replacing)
                std::ofstream(file) << old;
            const pid_t child = Zor::Testing::startQuietly(program, test.command);
            ASSERT_GT(child, 0);
            const Clock::time_point killAt = Clock::now() + std::chrono::microseconds(instant(random));
            std::optional<FileBeingWritten> written;
            while (Clock::now() < killAt) {
                if (!written)
                    written = FileBeingWritten::find(child, scratch.path());
                usleep(200);
            }
            const bool midway = written && written->size() > 0;
            kill(child, SIGKILL);
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(tracerGone(pid)) << "the tracer of a killed zorcorpse is still there";
            if (WIFEXITED(status))
                EXPECT_EQ(WEXITSTATUS(status), 0);
            else
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
            if (test.replacing && headOf(file) == old) {
                // Killed before the new file took the name. Only between the link to a hidden name and the rename
                // over the old file could the whole new file be left beside it.
                EXPECT_FALSE(WIFEXITED(status)) << "it ended with the old file there";
                for (const auto& entry : std::filesystem::directory_iterator(scratch.path())) {
                    if (entry.path() == file)
                        continue;
                    ++hiddenLeft;
                    MappedFile hidden(entry.path().string());
                    EXPECT_EQ(faultOfCore(hidden.bytes(), memory, memoryBytes), std::nullopt) << entry.path();
                    std::filesystem::remove(entry.path());
                }
                std::filesystem::remove(file);
                killedMidway += midway;
                continue;
            }
            std::error_code unseen;
            if (std::filesystem::exists(file, unseen)) {
                // The file had its name before the kill came: the whole file, and nothing beside it.
                EXPECT_EQ(faultOfFile(test.core), std::nullopt);
                EXPECT_EQ(entriesIn(scratch.path()), 1u);
                std::filesystem::remove(file);
                continue;
            }
            EXPECT_FALSE(WIFEXITED(status)) << "it ended with no file";
            EXPECT_EQ(entriesIn(scratch.path()), 0u) << "nothing under the name or beside it";
            if (written) {
                std::optional<bool> freed = written->freed();
                ASSERT_TRUE(freed) << "whether the file is freed cannot be seen: " << std::strerror(errno);
                EXPECT_TRUE(*freed) << "the file being written lingers without a name";
            }
            killedMidway += midway;
        }
        // Kills that all fell before the file was begun, or after it was done, would prove nothing.
        EXPECT_GE(killedMidway, 1) << "of " << rounds << " kills";
        if (test.replacing)
            RecordProperty("wholeFilesLeftBesideAReplacedName", hiddenLeft);
    }
    ProgramRun threads = zorcorpse({ "threads", pid });
    EXPECT_EQ(threads.status, 0) << "the target was let go: " << threads.err;
}
