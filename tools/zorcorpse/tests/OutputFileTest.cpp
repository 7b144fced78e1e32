/*
 * Exercises OutputFile on real files in a scratch directory, a new one for each test and for each
 * way of reaching the name. The tests follow one path: create() for a name, write to the
 * descriptor, commit(), then look at the name and count the directory's entries, since a leftover
 * temporary file shows only in that count. Several put the OutputFile in an inner block, so that
 * its destructor has run before the directory is examined. Refusals are checked by their exact
 * message as well as by the failure.
 */
#include "OutputFile.h"

#include "FileExtents.h"
#include "ScratchDirectory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

using Zor::Inspector::OutputFile;
using Zor::Testing::ScratchDirectory;

namespace {

// A file that cannot be opened reads as an empty string, just like an empty one, so comparing with
// non-empty text also proves that the file exists.
std::string contentsOf(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// A short or failed write returns false before commit() is reached, which leaves the file
// uncommitted. The text of a commit error is dropped here; tests that need it call commit()
// themselves.
bool writeAndCommit(OutputFile& file, const std::string& text)
{
    std::string error;
    return ::write(file.fd(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) && file.commit(error);
}

// Counts names that begin with a dot and dangling links too; only "." and ".." are left out. A
// hidden temporary file therefore raises the count.
size_t entriesIn(const std::filesystem::path& directory)
{
    return std::distance(std::filesystem::directory_iterator(directory), {});
}

} // namespace

TEST(OutputFile, ANewNameIsCreatedPrivateAndAnExistingOneIsLeftAlone)
{
    ScratchDirectory scratch;
    ASSERT_TRUE(scratch.valid());
    const std::string path = (scratch.path() / "out").string();
    std::string error;
    {
        auto file = OutputFile::create(path, {}, error);
        ASSERT_TRUE(file) << error;
        ASSERT_TRUE(writeAndCommit(*file, "first"));
    }
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    // The mask keeps the permission bits alone: read and write for the owner, nothing for group or
    // others.
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    EXPECT_FALSE(OutputFile::create(path, {}, error));
    EXPECT_EQ(error, path + " exists: not replaced (give --force to replace it)");
    EXPECT_EQ(contentsOf(path), "first");

    const std::string link = (scratch.path() / "link").string();
    // The link's target does not exist, so an open that followed the link would create
    // "elsewhere"; the check after the refusal looks for exactly that.
    ASSERT_EQ(symlink((scratch.path() / "elsewhere").c_str(), link.c_str()), 0);
    EXPECT_FALSE(OutputFile::create(link, {}, error)) << "a dangling link is not followed";
    EXPECT_FALSE(std::filesystem::exists(scratch.path() / "elsewhere"));
}

TEST(OutputFile, AFileNeverCommittedLeavesNothing)
{
    ScratchDirectory scratch;
    ASSERT_TRUE(scratch.valid());
    std::string error;
    {
        auto created = OutputFile::create((scratch.path() / "new").string(), {}, error);
        ASSERT_TRUE(created) << error;
        // Both modes are abandoned in one block, neither written nor committed, and both
        // destructors run at its end, before the count.
        auto replacing = OutputFile::create((scratch.path() / "other").string(), { .replace = true }, error);
        ASSERT_TRUE(replacing) << error;
    }
    EXPECT_EQ(entriesIn(scratch.path()), 0u);
}

TEST(OutputFile, ReplacingSwapsInTheWholeFileAndNeverWritesThroughALink)
{
    ScratchDirectory scratch;
    ASSERT_TRUE(scratch.valid());
    const auto path = scratch.path() / "out";
    const auto target = scratch.path() / "target";
    const auto link = scratch.path() / "link";
    std::ofstream(path) << "old";
    std::ofstream(target) << "untouched";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    std::string error;

    auto file = OutputFile::create(path.string(), { .replace = true }, error);
    ASSERT_TRUE(file) << error;
    ASSERT_EQ(::write(file->fd(), "new", 3), 3);
    // The three bytes are already written through the descriptor, yet reading by name must still
    // give the old ones.
    EXPECT_EQ(contentsOf(path), "old") << "the name keeps the old file until the new one is whole";
    std::string commitError;
    ASSERT_TRUE(file->commit(commitError)) << commitError;
    EXPECT_EQ(contentsOf(path), "new");

    auto overLink = OutputFile::create(link.string(), { .replace = true }, error);
    ASSERT_TRUE(overLink) << error;
    ASSERT_TRUE(writeAndCommit(*overLink, "replaced the link"));
    // contentsOf() follows links, so the next check would pass even if the text had gone through
    // the link. This one and the one on target tell the two cases apart.
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    EXPECT_EQ(contentsOf(link), "replaced the link");
    EXPECT_EQ(contentsOf(target), "untouched");

    const auto fifo = scratch.path() / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(OutputFile::create(fifo.string(), { .replace = true }, error));
    EXPECT_EQ(error, fifo.string() + " exists and is not a regular file or a symbolic link: not replaced");
    // Both committed OutputFile objects are still alive here, so the count shows that commit()
    // itself, not the destructor, leaves no extra name.
    EXPECT_EQ(entriesIn(scratch.path()), 4u) << "out, target, link and fifo, and no temporary file";
}

// With sync the file is on the disk once commit() returns, sent while it was written and the rest flushed; without,
// it may still be only in the page cache, as a file cp writes.
TEST(OutputFile, ASyncedFileIsOnTheDiskWhenCommitted)
{
    ScratchDirectory scratch;
    ASSERT_TRUE(scratch.valid());
    const auto path = scratch.path() / "synced";
    std::string error;
    auto file = OutputFile::create(path.string(), { .sync = true }, error);
    ASSERT_TRUE(file) << error;
    // Larger than one batch of the writeback, so that some goes while it is written and some at the end.
    const std::string piece(1 << 20, 'z');
    for (int count = 0; count < 40; ++count) {
        ASSERT_EQ(::write(file->fd(), piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
        // Takes the running total, not the size of the last piece: 1 MiB after the first turn, 40
        // MiB after the last.
        file->written(static_cast<uint64_t>(count + 1) * piece.size());
    }
    file->finishWriting();
    ASSERT_TRUE(file->commit(error)) << error;
    EXPECT_EQ(std::filesystem::file_size(path), 40u * piece.size());
    std::optional<bool> onDisk = Zor::Testing::FileExtents::allOnDisk(path);
    // Only EOPNOTSUPP skips the test; any other failure to find the extents fails it at the
    // assertion below.
    if (!onDisk && errno == EOPNOTSUPP)
        GTEST_SKIP() << "the file system of " << scratch.path()
                     << " has no FIEMAP: whether the file is on the disk cannot be seen";
    ASSERT_TRUE(onDisk) << "where the bytes of " << path << " are: " << std::strerror(errno);
    EXPECT_TRUE(*onDisk) << "every extent is written";
}

// Where the file system makes no unnamed files, or has no RENAME_NOREPLACE, the file takes other ways to its name
// (forced here, as the file systems of the tests have both) and keeps the same promises: the name untouched until
// the file is whole, an existing name never replaced unless asked, nothing left beside the name once done.
TEST(OutputFile, EveryWayToTheNameKeepsTheSamePromises)
{
    // Each row refuses one more facility than the row before, which pushes OutputFile on to its
    // next way.
    const struct {
        const char* way;
        OutputFile::Refusals refused;
        size_t entriesWhileWritten; // a hidden name beside the name, or none
    } ways[] {
        { "unnamed, then linked", {}, 0 },
        { "hidden, then renamed without replacing", { .unnamedFile = true }, 1 },
        { "hidden, then linked and unlinked", { .unnamedFile = true, .renameNoReplace = true }, 1 },
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.way);
        ScratchDirectory scratch;
        ASSERT_TRUE(scratch.valid());
        const auto path = scratch.path() / "out";
        std::string error;
        {
            auto file = OutputFile::create(path.string(), {}, error, way.refused);
            ASSERT_TRUE(file) << error;
            // Nothing else is in the directory yet, so the count is the hidden name alone: 0 for
            // an unnamed file, 1 otherwise.
            EXPECT_EQ(entriesIn(scratch.path()), way.entriesWhileWritten);
            ASSERT_TRUE(writeAndCommit(*file, "first"));
        }
        EXPECT_EQ(contentsOf(path), "first");
        struct stat status {};
        ASSERT_EQ(stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        EXPECT_EQ(entriesIn(scratch.path()), 1u) << "the name alone";

        // Another file takes the name while ours is written: it stays, and ours goes.
        const auto taken = scratch.path() / "taken";
        {
            auto file = OutputFile::create(taken.string(), {}, error, way.refused);
            ASSERT_TRUE(file) << error;
            ASSERT_EQ(::write(file->fd(), "ours", 4), 4);
            // The temporary stream closes at the end of this statement, so the rival file is
            // complete before commit() runs. The name was free at create(), so only commit() can
            // notice the clash.
            std::ofstream(taken) << "theirs";
            EXPECT_FALSE(file->commit(error));
            EXPECT_EQ(error, taken.string() + " exists: not replaced (give --force to replace it)");
        }
        EXPECT_EQ(contentsOf(taken), "theirs");
        EXPECT_EQ(entriesIn(scratch.path()), 2u) << "out and taken";

        {
            auto file = OutputFile::create(path.string(), { .replace = true }, error, way.refused);
            ASSERT_TRUE(file) << error;
            ASSERT_TRUE(writeAndCommit(*file, "second"));
        }
        EXPECT_EQ(contentsOf(path), "second");
        EXPECT_EQ(entriesIn(scratch.path()), 2u) << "nothing left beside the name replaced";

        { auto never = OutputFile::create((scratch.path() / "never").string(), {}, error, way.refused); }
        // The unnamed result above died at the end of its own block, so its destructor has already
        // cleaned up; out and taken remain.
        EXPECT_EQ(entriesIn(scratch.path()), 2u) << "a file never committed leaves nothing";
    }
}
