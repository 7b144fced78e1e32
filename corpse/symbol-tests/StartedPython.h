#pragma once

#include <string>
#include <sys/types.h>

// python3 with extension modules loaded (ssl, sqlite3, decimal, ctypes, zlib: some forty images), idle on its
// standard input once it has run the given lines; it ends when that closes. What the lines print comes back.
class StartedPython {
public:
    explicit StartedPython(const std::string& lines = "");
    ~StartedPython();
    StartedPython(const StartedPython&) = delete;
    StartedPython& operator=(const StartedPython&) = delete;

    bool isReady() const { return m_ready; }
    pid_t pid() const { return m_pid; }
    const std::string& output() const { return m_output; }

    // The files mapped as shared objects, plus the program itself.
    size_t mappedObjectCount() const;

private:
    pid_t m_pid { -1 };
    int m_input { -1 };
    bool m_ready { false };
    std::string m_output;
};
