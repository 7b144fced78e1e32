// Where the file system has put a file's bytes, as FIEMAP reports it, so that a test can see that a file is on
// the disk rather than only in the page cache.
#pragma once

#include <filesystem>
#include <optional>

namespace Zor::Testing {

namespace FileExtents {
// Whether every byte the file holds has its place on the disk, written: no extent waits for the page cache to
// be written out (delayed allocation) or for its writes to end. Nothing, with errno, when it cannot be told:
// EOPNOTSUPP where the file system has no FIEMAP (tmpfs, 9p), so that a test can say so and skip.
std::optional<bool> allOnDisk(const std::filesystem::path&);
} // namespace FileExtents

} // namespace Zor::Testing
