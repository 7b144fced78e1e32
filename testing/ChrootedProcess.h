// A child process that lives as a container's process does: in a mount namespace of its own, chrooted into a root
// of the test's making, with procfs mounted at its /proc. It waits there until it is killed, which happens when the
// object goes. The mount lives only in its namespace, so the root's folder, seen from here, holds only the test's
// own files.
#pragma once

#include <filesystem>
#include <sys/types.h>

namespace Zor::Testing {

class ChrootedProcess {
public:
    explicit ChrootedProcess(const std::filesystem::path& root);
    ~ChrootedProcess();
    ChrootedProcess(const ChrootedProcess&) = delete;
    ChrootedProcess& operator=(const ChrootedProcess&) = delete;

    // Once the child is inside its root.
    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid { -1 };
};

} // namespace Zor::Testing
