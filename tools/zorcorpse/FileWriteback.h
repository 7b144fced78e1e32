// Sends a file's pages to the disk from a thread of its own while the file is still being written, so that the
// fsync that commits it finds little left to wait for. Asking the kernel to write a range out blocks as long as
// the disk is busy: in the writing thread it would hold up the copy instead.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace Zor::Inspector {

class FileWriteback {
public:
    explicit FileWriteback(int fd);
    // Waits for the range being sent, if any; the rest is the fsync's.
    ~FileWriteback();
    FileWriteback(const FileWriteback&) = delete;
    FileWriteback& operator=(const FileWriteback&) = delete;

    // The file holds its final bytes up to offset.
    void written(uint64_t offset);
    // Nothing more comes: the rest of the file is sent to the disk, while the caller goes on.
    void finish();

private:
    void run();

    int m_fd;
    std::mutex m_lock;
    std::condition_variable m_changed;
    uint64_t m_written { 0 };
    uint64_t m_sent { 0 };
    bool m_finished { false };
    bool m_stopping { false };
    std::thread m_thread;
};

} // namespace Zor::Inspector
