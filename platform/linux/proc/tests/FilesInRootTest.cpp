// Files of a chrooted process's root, as a container's are: whatever its links say, nothing outside it is opened,
// and nothing but a regular file, by either way of resolving paths.
#include "FilesInRoot.h"

#include "ChrootedProcess.h"
#include "ScratchDirectory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sys/stat.h>

namespace Zor::Linux {
namespace {

using Testing::ChrootedProcess;
using Testing::ScratchDirectory;

// Reads at offset 0 with pread, so the descriptor's own position stays where it was. At most 64
// bytes come back, more than any text the fixture writes; an empty file and a failed read both
// give an empty string.
std::string contents(int fd)
{
    char buffer[64];
    ssize_t got = ::pread(fd, buffer, sizeof buffer, 0);
    return got > 0 ? std::string(buffer, size_t(got)) : std::string();
}

// Each test runs once per Resolution. Two scratch trees stand side by side: host plays what lies
// outside the root, container becomes the root of a child process.
class FilesInRootTest : public testing::TestWithParam<FilesInRoot::Resolution> {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so the body may take process
        // as set and started.
        ASSERT_EQ(::geteuid(), 0u) << "a chrooted process needs root";
        ASSERT_TRUE(host.valid() && container.valid());
        // A file of the host's that the container's links aim at, and the container's own of the same name.
        write(host.path() / "secret", "host");
        std::filesystem::create_directories(container.path() / "etc");
        std::filesystem::create_directories(container.path() / "usr/lib");
        // The same file name with another text than the host's: what is read tells which root a
        // link was resolved against.
        write(container.path() / "etc/secret", "inside");
        write(container.path() / "usr/lib/plain", "plain");
        const std::string hostSecret = (host.path() / "secret").string();
        // Despite its name this link is relative: from the top of the root it leads to
        // /etc/secret. The next one is truly absolute.
        link("etc/secret", container.path() / "absolute");
        link("/etc/secret", container.path() / "usr/lib/absolute");
        link(hostSecret, container.path() / "usr/lib/host-only");
        // More steps up than /usr/lib has levels. At the root ".." stays put, so the rest is
        // looked up inside the container, where no such file exists: ENOENT.
        link("../../../../../../../.." + hostSecret, container.path() / "usr/lib/climbing");
        link("/proc/1/root" + hostSecret, container.path() / "usr/lib/magic");
        link("/proc/self/root/etc/secret", container.path() / "usr/lib/own-magic");
        link("loop-b", container.path() / "usr/lib/loop-a");
        link("loop-a", container.path() / "usr/lib/loop-b");
        link("/dev/zero", container.path() / "usr/lib/zero");
        // Nobody ever writes to this FIFO, so a plain blocking open for reading would hang the
        // test.
        ASSERT_EQ(::mkfifo((container.path() / "usr/lib/fifo").c_str(), 0600), 0);
        process = std::make_unique<ChrootedProcess>(container.path());
        ASSERT_TRUE(process->started());
    }

    // The temporary stream is flushed and closed at the end of the statement, so the text is in
    // the file before the next step.
    static void write(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }
    // The target is not checked, which lets SetUp make dangling links and the loop.
    static void link(const std::string& target, const std::filesystem::path& at)
    {
        std::filesystem::create_symlink(target, at);
    }

    ScratchDirectory host;
    ScratchDirectory container;
    // Declared after the directories, so it is destroyed before them and the child goes before the
    // tree it has as its root.
    std::unique_ptr<ChrootedProcess> process;
};

TEST_P(FilesInRootTest, NothingOutsideTheRootAndNothingButRegularFiles)
{
    FilesInRoot files = FilesInRoot::of(process->pid(), GetParam());
    ASSERT_TRUE(files.valid());
    struct Case {
        const char* path;
        const char* contents; // nullptr: refused
        // Compared with errno only if not 0; a refused row with 0 may fail for whatever reason.
        int error;
        // A magic link is refused by the kernel's resolution; the walk reads its text as a path inside the root.
        bool orRefused = false;
    };
    const Case cases[] = {
        { "/usr/lib/plain", "plain", 0 },
        { "usr/lib/plain", "plain", 0 },
        { "/usr/lib/../lib/./plain", "plain", 0 },
        { "/../../usr/lib/plain", "plain", 0 },
        { "/absolute", "inside", 0 },
        { "/usr/lib/absolute", "inside", 0 },
        { "/usr/lib/host-only", nullptr, ENOENT },
        { "/usr/lib/climbing", nullptr, ENOENT },
        // Through the container's own procfs: a magic link leads to whatever root it names.
        { "/usr/lib/magic", nullptr, 0 },
        { "/usr/lib/own-magic", "inside", 0, true },
        { "/usr/lib/loop-a", nullptr, ELOOP },
        { "/usr/lib/zero", nullptr, 0 },
        { "/usr/lib/fifo", nullptr, EINVAL },
        { "/usr/lib", nullptr, EISDIR },
        { "/usr/lib/plain/below", nullptr, ENOTDIR },
    };
    for (const Case& row : cases) {
        // Keeps an error left by an earlier row from passing for this one's.
        errno = 0;
        std::optional<FilesInRoot::Opened> opened = files.openRegular(row.path);
        // Only a refusal is excused here: if the link does open, the row goes on and must read
        // "inside".
        if (row.orRefused && !opened)
            continue;
        if (row.contents) {
            ASSERT_TRUE(opened) << row.path << ": " << std::strerror(errno);
            EXPECT_EQ(contents(opened->fd.get()), row.contents) << row.path;
            EXPECT_EQ(opened->size, std::string(row.contents).size()) << row.path;
            continue;
        }
        // The message is evaluated only when the expectation fails, that is when opened holds a
        // value, so the dereference is valid.
        EXPECT_FALSE(opened) << row.path << " opened: " << contents(opened->fd.get());
        if (row.error) {
            EXPECT_EQ(errno, row.error) << row.path << ": " << std::strerror(errno);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EitherResolution, FilesInRootTest,
    testing::Values(FilesInRoot::Resolution::Kernel, FilesInRoot::Resolution::Walk),
    [](const testing::TestParamInfo<FilesInRoot::Resolution>& resolution) {
        return resolution.param == FilesInRoot::Resolution::Kernel ? "Kernel" : "Walk";
    });

TEST(FilesInRoot, PathsAsTheChrootedProcessSeesThem)
{
    ScratchDirectory container;
    ASSERT_TRUE(container.valid());
    ChrootedProcess process(container.path());
    ASSERT_TRUE(process.started());
    FilesInRoot files = FilesInRoot::of(process.pid());
    const std::string root = container.path().string();
    EXPECT_EQ(files.insidePath(root + "/ctr/prog"), "/ctr/prog");
    EXPECT_EQ(files.insidePath(root), "/");
    // A sibling whose name merely begins with the root's: the prefix counts only where it ends at
    // a slash or at the end of the path.
    EXPECT_EQ(files.insidePath(root + "x/prog"), root + "x/prog");
    EXPECT_EQ(files.insidePath("/usr/lib/libc.so.6"), "/usr/lib/libc.so.6");
    // No process has PID 0, so there is no root to strip and the path comes back as it was.
    EXPECT_EQ(FilesInRoot::of(0).insidePath(root + "/ctr/prog"), root + "/ctr/prog");
}

} // namespace
} // namespace Zor::Linux
