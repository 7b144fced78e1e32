// The files a process maps, as /proc/PID/map_files holds them. The maps file writes a newline in a file's name as
// "\012" and appends " (deleted)" to a deleted file's name, which a live file's own name may end with too; the
// links of map_files name the mapped file itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

namespace Zor::Linux {

struct Vma;

namespace MappedFiles {

struct MappedFile {
    std::string path;             // as the kernel names the file: a deleted one's with " (deleted)" after it
    std::optional<bool> deleted;  // known where the kernel lets us follow the link (CAP_SYS_ADMIN, CAP_CHECKPOINT_RESTORE)
};

// The file mapped at [start, end) in pid; nothing, with errno, when the kernel will not say.
std::optional<MappedFile> read(pid_t pid, uint64_t start, uint64_t end);

// Gives a file-backed VMA of pid its true name: the link's path, without " (deleted)" when the file is known to
// be deleted, which the VMA then says. A VMA the kernel will not tell about keeps the name from maps.
void takeTrueName(pid_t pid, Vma&);

} // namespace MappedFiles

} // namespace Zor::Linux
