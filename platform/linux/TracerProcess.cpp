/*
 * Starts the helper with posix_spawn, reads its report over a socket pair, then ends and reaps it.
 * The three start functions differ only in the arguments they hand to spawn, which finds the
 * program, gives it one socket end and the target's pidfd at fixed numbers, and wraps the child in
 * an object. From then on one deadline covers every read made by receive, while hangUp has its
 * own. After hangUp, which the destructor also calls, m_ended turns further hangUp and giveBack
 * calls into a plain false.
 */
#include "TracerProcess.h"

#include "Pidfd.h"
#include "ProcFiles.h"
#include "TimeLimits.h"
#include "TracerWire.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Zor::Linux {

namespace {

constexpr const char* programName = "zor-corpse-tracer";

// Destroys both objects on each return path of spawn. A copy would have the same underlying memory
// destroyed twice, so copying is ruled out.
class SpawnSetup {
public:
    SpawnSetup()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

} // namespace

std::optional<std::string> TracerProcess::programPath(std::string& error)
{
    // The helper runs with the caller's privileges and the target's pidfd in hand, so only where this code was
    // installed decides which program it is: nothing in the caller's environment, which sudo -E and the like carry
    // over from whoever asked.
    Dl_info info {};
    link_map* object = nullptr;
    std::string objectPath;
    if (dladdr1(reinterpret_cast<void*>(&TracerProcess::programPath), &info, reinterpret_cast<void**>(&object),
            RTLD_DL_LINKMAP) && info.dli_fname)
        objectPath = info.dli_fname;
    if (object && (!object->l_name || !*object->l_name)) {
        // The main program names itself by how it was started; the kernel knows its file.
        if (std::optional<std::string> executable = ProcFiles::executablePath(0); executable && !executable->empty())
            objectPath = *executable;
    }
    // Never a bare name or a relative one: posix_spawn would take it from the current directory.
    if (!objectPath.starts_with('/')) {
        error = std::string("could not find ") + programName + ": the object that holds this code has no absolute path (\""
            + objectPath + "\") to look beside";
        return std::nullopt;
    }
    // Keeps the last slash: /opt/lib/libx.so gives /opt/lib/, and the path fixed at build time is
    // appended to that.
    return objectPath.substr(0, objectPath.rfind('/') + 1) + ZOR_CORPSE_TRACER_FROM_LIBRARY;
}

TracerProcess::TracerProcess(pid_t pid, UniqueFd socket)
    : m_pid(pid)
    , m_socket(std::move(socket))
    , m_pidfd(Pidfd::open(pid))
    , m_deadline(Deadline::after(TimeLimits::answer))
{
}

std::unique_ptr<TracerProcess> TracerProcess::start(int pidfd, pid_t pid, CorpseError& error)
{
    return spawn(pidfd, { std::to_string(pid) }, error);
}

std::unique_ptr<TracerProcess> TracerProcess::startCapturing(int pidfd, pid_t pid, CorpseError& error)
{
    return spawn(pidfd, { std::to_string(pid), "--threads" }, error);
}

std::unique_ptr<TracerProcess> TracerProcess::startReaping(int pidfd, pid_t pid, pid_t corpse, CorpseError& error)
{
    return spawn(pidfd, { std::to_string(pid), "--reap", std::to_string(corpse) }, error);
}

std::unique_ptr<TracerProcess> TracerProcess::spawn(
    int pidfd, const std::vector<std::string>& given, CorpseError& error)
{
    std::string lookUpError;
    std::optional<std::string> found = programPath(lookUpError);
    if (!found) {
        error = { CorpseFailure::TracerMissing, ENOENT, lookUpError };
        return nullptr;
    }
    const std::string& path = *found;
    int pair[2];
    // Close-on-exec, so that a program another thread starts meanwhile does not inherit our end:
    // the helper would then see no end of stream when we close it.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        error = { CorpseFailure::Internal, errno, "could not make a socket for the tracer" };
        return nullptr;
    }
    UniqueFd ours(pair[0]);
    UniqueFd theirs(pair[1]);
    // Above the numbers the helper expects, so that placing one cannot overwrite the other.
    UniqueFd socketCopy(::fcntl(theirs.get(), F_DUPFD_CLOEXEC, TracerWire::targetPidfdDescriptor + 1));
    // With the target's pidfd at 3, say, the dup2 of the socket onto 3 would destroy it before its
    // own turn. Copies numbered 5 or more also never equal the number they are placed at, so dup2
    // makes a real duplicate, without the close-on-exec flag.
    UniqueFd pidfdCopy(::fcntl(pidfd, F_DUPFD_CLOEXEC, TracerWire::targetPidfdDescriptor + 1));
    if (!socketCopy.valid() || !pidfdCopy.valid()) {
        error = { CorpseFailure::Internal, errno, "could not pass descriptors to the tracer" };
        return nullptr;
    }

    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, socketCopy.get(), TracerWire::socketDescriptor);
    posix_spawn_file_actions_adddup2(&setup.actions, pidfdCopy.get(), TracerWire::targetPidfdDescriptor);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // Blocked and ignored signals would survive the exec, so the helper starts with nothing
    // blocked and signals at their defaults, whatever the caller had set.
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &all);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // argv wants writable strings, so the words are copied, and the vector is complete before
    // addresses are taken, since growing it could move them. Reaping corpse 200 of process 100
    // yields the path, 100, --reap, 200 and the closing null.
    std::vector<std::string> words = given;
    std::vector<char*> arguments { const_cast<char*>(path.c_str()) };
    for (std::string& word : words)
        arguments.push_back(word.data());
    arguments.push_back(nullptr);
    char* environment[] = { nullptr };
    pid_t child = 0;
    int spawnError
        = ::posix_spawn(&child, path.c_str(), &setup.actions, &setup.attributes, arguments.data(), environment);
    if (spawnError != 0) {
        error = { CorpseFailure::TracerMissing, spawnError,
            "could not start the tracer " + path + ": " + std::strerror(spawnError) };
        return nullptr;
    }
    // theirs and both copies close on return. If this process kept one of them open, the helper's
    // death would not show as the end of the stream in receiveBytes.
    return std::unique_ptr<TracerProcess>(new TracerProcess(child, std::move(ours)));
}

TracerProcess::~TracerProcess()
{
    hangUp();
}

// True only from the call that ends the helper, and only if it exited, with whatever status; a
// death by signal or a second call gives false.
bool TracerProcess::hangUp()
{
    if (m_ended)
        return false;
    m_ended = true;
    const uint8_t done[] = { TracerWire::hangUpByte };
    // The result can be ignored: if the queue is full and the byte is refused, closing the socket
    // just after says the same.
    TracerWire::sendAll(m_socket.get(), done, -1, true);
    m_socket.reset();
    if (m_pidfd.valid()) {
        pollfd ended { m_pidfd.get(), POLLIN, 0 };
        int ready = 0;
        Deadline giveUp = Deadline::after(TimeLimits::hangUp);
        do
            ready = ::poll(&ended, 1, giveUp.remainingMilliseconds());
        while (ready < 0 && errno == EINTR);
        if (ready == 0)
            Pidfd::sendSignal(m_pidfd.get(), SIGKILL);
    }
    // A readable pidfd only says that the helper has ended; waitpid is still needed to collect the
    // zombie and its status, after SIGKILL as well.
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) { }
    return WIFEXITED(status);
}

bool TracerProcess::giveBack(uint64_t start, uint64_t length)
{
    if (m_ended)
        return false;
    // Only the first part may be refused: once some of it is in, the rest follows within moments, as the helper
    // drains its queue.
    return TracerWire::sendAll(m_socket.get(), TracerWire::giveBack(start, length), -1, true);
}

bool TracerProcess::receiveBytes(void* buffer, size_t length, UniqueFd* memory, CorpseError& error)
{
    auto bytes = static_cast<uint8_t*>(buffer);
    size_t received = 0;
    while (received < length) {
        pollfd readable { m_socket.get(), POLLIN, 0 };
        // Recomputed on each round, so signals and partial reads use up the one deadline and do
        // not extend it.
        int ready = ::poll(&readable, 1, m_deadline.remainingMilliseconds());
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            // Stuck beyond every bound of its own: stop it, which lets go of everything it traces.
            ::kill(m_pid, SIGKILL);
            error = { CorpseFailure::Timeout, ETIMEDOUT, "the tracer did not answer in time" };
            return false;
        }
        iovec part { bytes + received, length - received };
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr header {};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        ssize_t got = ::recvmsg(m_socket.get(), &header, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
        // EAGAIN goes back to poll, where the deadline applies; a blocking recvmsg could wait past
        // it.
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        for (cmsghdr* message = CMSG_FIRSTHDR(&header); message; message = CMSG_NXTHDR(&header, message)) {
            if (message->cmsg_level == SOL_SOCKET && message->cmsg_type == SCM_RIGHTS
                && message->cmsg_len == CMSG_LEN(sizeof(int))) {
                int passed = -1;
                std::memcpy(&passed, CMSG_DATA(message), sizeof passed);
                // Owned at once, so that a second descriptor, or one that was not asked for, is
                // closed rather than leaked.
                UniqueFd owned(passed);
                if (memory && !memory->valid())
                    *memory = std::move(owned);
            }
        }
        if (got <= 0) {
            error = { CorpseFailure::Internal, got < 0 ? errno : EPIPE, "the tracer ended without an answer" };
            return false;
        }
        received += size_t(got);
    }
    return true;
}

bool TracerProcess::receive(CorpseReport& report, UniqueFd& memory, CorpseError& error)
{
    uint64_t length = 0;
    // A word of announcementTag | 1234 stores 1234 and reads on; a plain 5000 leaves the loop as
    // the payload's size. memory goes into both reads because the descriptor arrives with
    // whichever bytes it was sent with.
    do {
        if (!receiveBytes(&length, sizeof length, &memory, error))
            return false;
        // A corpse announced before the report is ours to have reaped should the helper die before it reports.
        if (std::optional<pid_t> corpse = TracerWire::announced(length))
            report.corpsePid = *corpse;
    } while (TracerWire::announced(length));
    // Checked before the vector is sized, so that a damaged word cannot ask for more than 512 MiB.
    if (length > TracerWire::maximumReportSize) {
        error = { CorpseFailure::Internal, EPROTO, "the tracer's answer is malformed" };
        return false;
    }
    std::vector<uint8_t> payload(length);
    if (!receiveBytes(payload.data(), payload.size(), &memory, error))
        return false;
    std::optional<CorpseReport> decoded = CorpseReport::decode(payload.data(), payload.size());
    if (!decoded) {
        error = { CorpseFailure::Internal, EPROTO, "the tracer's answer is malformed" };
        return false;
    }
    // Replaces the whole report, the announced corpsePid included; on the failure paths above,
    // that pid stays set for the caller.
    report = std::move(*decoded);
    return true;
}

} // namespace Zor::Linux
