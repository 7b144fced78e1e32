#include "FileWriteback.h"

#include <fcntl.h>

namespace Zor::Inspector {

namespace {

// What gathers in the page cache before it is sent: large enough for the disk to take in big requests.
constexpr uint64_t batchBytes = 32 << 20;

} // namespace

FileWriteback::FileWriteback(int fd)
    : m_fd(fd)
    , m_thread([this] { run(); })
{
}

FileWriteback::~FileWriteback()
{
    {
        std::lock_guard lock(m_lock);
        m_stopping = true;
    }
    m_changed.notify_one();
    m_thread.join();
}

void FileWriteback::written(uint64_t offset)
{
    {
        std::lock_guard lock(m_lock);
        if (offset <= m_written)
            return;
        m_written = offset;
    }
    m_changed.notify_one();
}

void FileWriteback::finish()
{
    {
        std::lock_guard lock(m_lock);
        m_finished = true;
    }
    m_changed.notify_one();
}

// Only requests: a failure to write shows in the fsync that commits the file.
void FileWriteback::run()
{
    std::unique_lock lock(m_lock);
    for (;;) {
        m_changed.wait(lock, [this] { return m_stopping || m_finished || m_written - m_sent >= batchBytes; });
        if (m_stopping)
            return;
        const uint64_t from = m_sent;
        const uint64_t to = m_written;
        const bool everything = m_finished;
        m_sent = to;
        lock.unlock();
        // A length of 0 runs to the end of the file.
        ::sync_file_range(m_fd, static_cast<off_t>(from), everything ? 0 : static_cast<off_t>(to - from), SYNC_FILE_RANGE_WRITE);
        lock.lock();
        if (everything)
            return;
    }
}

} // namespace Zor::Inspector
