// Files opened inside another process's root: a child chrooted into a scratch tree, whose links, FIFO and
// directory stand where a container would put them.
#include "RootedFile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Zor::Linux {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// A scratch tree, and a child whose root it is until the test ends.
class ChrootedChild {
public:
    ChrootedChild()
    {
        char pattern[] = "/tmp/zor-rooted-XXXXXX";
        if (!::mkdtemp(pattern))
            return;
        root = pattern;
        fs::create_directories(root / "tmp");
        fs::create_directories(root / "etc");
        writeFile(root / "tmp" / "map", "0123456789");
        writeFile(root / "etc" / "marker", "inside");
        fs::create_symlink("/etc/marker", root / "tmp" / "link-at-end");
        // An absolute link in the middle of a path: inside the root it leads to the root's /etc, not ours.
        fs::create_directory_symlink("/etc", root / "tmp" / "etc-link");
        ::mkfifo((root / "tmp" / "fifo").c_str(), 0600);
        m_pid = ::fork();
        if (m_pid == 0) {
            if (::chroot(root.c_str()) != 0 || ::chdir("/") != 0)
                ::_exit(1);
            for (;;)
                ::pause();
        }
    }
    ~ChrootedChild()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (!root.empty())
            fs::remove_all(root);
    }
    ChrootedChild(const ChrootedChild&) = delete;
    ChrootedChild& operator=(const ChrootedChild&) = delete;

    // Once its root is the scratch tree.
    bool ready() const
    {
        for (int tries = 0; m_pid > 0 && tries < 2000; ++tries) {
            std::error_code error;
            if (fs::equivalent(fs::read_symlink("/proc/" + std::to_string(m_pid) + "/root", error), root, error))
                return true;
            ::usleep(1000);
        }
        return false;
    }
    pid_t pid() const { return m_pid; }

    fs::path root;

private:
    pid_t m_pid { -1 };
};

TEST(RootedFile, OpensOnlyARegularFileInsideTheProcesssRoot)
{
    ChrootedChild child;
    ASSERT_TRUE(child.ready()) << "the child could not chroot (the test needs root)";

    std::optional<RootedFile> map = RootedFile::open(child.pid(), "/tmp/map");
    ASSERT_TRUE(map) << std::strerror(errno);
    EXPECT_EQ(map->sizeWhenOpened(), 10u);
    std::optional<RootedFile> marker = RootedFile::open(child.pid(), "/tmp/etc-link/marker");
    ASSERT_TRUE(marker) << std::strerror(errno);
    EXPECT_EQ(marker->readTail(64), "inside");

    const struct {
        const char* path;
        int error;
    } refused[] = {
        { "/tmp/link-at-end", ELOOP },
        { "/tmp/fifo", EINVAL }, // and the open does not wait for a writer
        { "/tmp", EINVAL },
        { "/tmp/missing", ENOENT },
        { "tmp/map", EINVAL },
        { "", EINVAL },
    };
    for (const auto& test : refused) {
        errno = 0;
        EXPECT_FALSE(RootedFile::open(child.pid(), test.path)) << test.path;
        EXPECT_EQ(errno, test.error) << test.path;
    }
}

TEST(RootedFile, ReadsNoFurtherThanTheSizeItHadWhenOpenedAndAtMostItsBound)
{
    ChrootedChild child;
    ASSERT_TRUE(child.ready()) << "the child could not chroot (the test needs root)";
    std::optional<RootedFile> map = RootedFile::open(child.pid(), "/tmp/map");
    ASSERT_TRUE(map);
    std::ofstream(child.root / "tmp" / "map", std::ios::app) << "appended later";
    EXPECT_EQ(map->readTail(1024), "0123456789");
    EXPECT_EQ(map->readTail(4), "6789");
    EXPECT_EQ(map->readTail(0), "");
}

} // namespace
} // namespace Zor::Linux
