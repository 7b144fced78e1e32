// zorcorpse core: a file written without ever following a link or destroying a file by surprise.
#include "CoreFileFixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

using namespace ZorcorpseTest;

namespace {

// The first bytes of a file, at most count of them.
std::string headOf(const std::filesystem::path& path, size_t count)
{
    std::string bytes(count, '\0');
    std::ifstream file(path, std::ios::binary);
    file.read(bytes.data(), static_cast<std::streamsize>(count));
    bytes.resize(static_cast<size_t>(file.gcount()));
    return bytes;
}

} // namespace

TEST_F(ZorcorpseCore, NeverReplacesOrFollowsWithoutForce)
{
    const std::string existing = path("existing");
    std::ofstream(existing) << "keep me";
    const std::string link = path("link");
    const std::string linkTarget = path("link-target");
    ASSERT_EQ(symlink(linkTarget.c_str(), link.c_str()), 0);

    ProgramRun refused = zorcorpse({ "core", pid(), "-o", existing });
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "zorcorpse: " + existing + " exists: not replaced (give --force to replace it)\n");
    EXPECT_EQ(headOf(existing, 64), "keep me");

    ProgramRun throughLink = zorcorpse({ "core", pid(), "-o", link });
    EXPECT_EQ(throughLink.status, 1);
    EXPECT_FALSE(std::filesystem::exists(linkTarget)) << "a dangling link is not followed";

    ProgramRun directory = zorcorpse({ "core", pid(), "-o", m_scratch.path().string(), "--force" });
    EXPECT_EQ(directory.status, 1);
    EXPECT_NE(directory.err.find("is not a regular file or a symbolic link: not replaced"), std::string::npos)
        << directory.err;

    // With --force a regular file and a link are replaced whole; a link's target is never written.
    ProgramRun replaced = zorcorpse({ "core", pid(), "-o", existing, "--force" });
    ASSERT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_EQ(headOf(existing, 4), "\177ELF");
    EXPECT_EQ(permissionsOf(existing), 0600u);
    ProgramRun overLink = zorcorpse({ "core", pid(), "-o", link, "--force" });
    ASSERT_EQ(overLink.status, 0) << overLink.err;
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    EXPECT_FALSE(std::filesystem::exists(linkTarget));

    size_t entries = std::distance(std::filesystem::directory_iterator(m_scratch.path()), {});
    EXPECT_EQ(entries, 2u) << "no temporary file is left behind";
}
