// A child process that lives as a container's process does: in a mount namespace of its own, chrooted into a root
// of the test's making, with the system's programs and libraries bound in read-only when asked, and procfs mounted
// at its /proc when asked. It runs a program of that root, or waits to be killed; it is killed and reaped when the
// object goes. The mounts live only in its namespace, so the root's folder, seen from here, holds only the test's
// own files.
#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Zor::Testing {

class ChrootedProcess {
public:
    struct Setup {
        bool systemFiles { false }; // /usr bound in, with the /lib, /lib64 and /bin links a merged /usr needs
        bool procfs { false };
        std::vector<std::string> program; // a path inside the root and its arguments; empty to just wait
    };

    ChrootedProcess(const std::filesystem::path& root, const Setup&);
    ~ChrootedProcess();
    ChrootedProcess(const ChrootedProcess&) = delete;
    ChrootedProcess& operator=(const ChrootedProcess&) = delete;

    // Once the child is inside its root (and, with a program, has run it).
    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid { -1 };
};

} // namespace Zor::Testing
