#pragma once

#include "SpawnedTarget.h"

#include <string>
#include <sys/types.h>
#include <vector>

// python3 with extension modules loaded (ssl, sqlite3, decimal, ctypes, zlib: some forty images), idle on its
// standard input once it has run the given lines; it ends when that closes. The python is the one the path names,
// unless another is given.
class StartedPython {
public:
    explicit StartedPython(const std::string& lines = "", const std::string& python = "python3");

    bool isReady() const { return m_target.isReady(); }
    pid_t pid() const { return m_target.pid(); }
    // What the given lines printed, each line as its blank-separated words.
    const std::vector<std::vector<std::string>>& printed() const { return m_target.lines(); }

    // The files mapped as shared objects, plus the program itself.
    size_t mappedObjectCount() const;

private:
    Zor::Testing::SpawnedTarget m_target;
};
