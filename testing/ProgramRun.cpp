#include "ProgramRun.h"

#include "ArgumentVector.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Zor::Testing {

namespace {

// An unnamed file that collects one output stream; files, unlike pipes, never make the child wait for us.
class CaptureFile {
public:
    // O_TMPFILE takes a directory and makes a file without a name in it, which vanishes with its
    // last descriptor. The close-on-exec flag does not pass to the copies dup2 makes for the
    // child.
    CaptureFile() : m_descriptor(open(std::filesystem::temp_directory_path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)) {}
    ~CaptureFile()
    {
        if (m_descriptor >= 0)
            close(m_descriptor);
    }
    CaptureFile(const CaptureFile&) = delete;
    CaptureFile& operator=(const CaptureFile&) = delete;

    int descriptor() const { return m_descriptor; }

    std::string contents() const
    {
        std::string text;
        char buffer[4096];
        ssize_t count;
        // The child shares this file's offset and has left it behind its last byte, where a plain
        // read would find nothing; pread brings its own offset, from 0.
        for (off_t offset = 0; (count = pread(m_descriptor, buffer, sizeof buffer, offset)) > 0; offset += count)
            text.append(buffer, static_cast<std::size_t>(count));
        return text;
    }

private:
    int m_descriptor;
};

} // namespace

ProgramRun ProgramRun::of(const std::string& program, const std::vector<std::string>& arguments)
{
    ProgramRun run;
    CaptureFile out;
    CaptureFile err;
    if (out.descriptor() < 0 || err.descriptor() < 0)
        return run;

    ArgumentVector argv(program, arguments);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out.descriptor(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.descriptor(), STDERR_FILENO);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return run;
    run.started = true;

    int waitStatus = 0;
    // A signal may interrupt the wait, which is then repeated. After another error the run counts
    // as started but not exited, with status -1.
    while (waitpid(pid, &waitStatus, 0) < 0)
        if (errno != EINTR)
            return run;
    run.exited = WIFEXITED(waitStatus);
    // The exit status has a meaning just for a normal exit; a program killed by a signal keeps -1.
    run.status = run.exited ? WEXITSTATUS(waitStatus) : -1;
    run.out = out.contents();
    run.err = err.contents();
    return run;
}

pid_t startQuietly(const std::string& program, const std::vector<std::string>& arguments)
{
    const ArgumentVector argumentVector(program, arguments);
    const pid_t child = fork();
    if (child == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execv(program.c_str(), argumentVector.data());
        _exit(127);
    }
    return child;
}

} // namespace Zor::Testing
