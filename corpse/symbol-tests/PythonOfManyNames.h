#pragma once

#include "StartedPython.h"

#include "ScratchDirectory.h"

#include <cstdint>
#include <string>
#include <vector>

// The system's python3 with every extension module it has loaded that a user might import (some forty images)
// and the C++ library opened into its global scope, asked by its own dlsym for every name that the C library,
// the maths library, the C++ library and the python program itself define dynamically, and for names defined
// nowhere: some twelve thousand names, whose answers a snapshot of it must give.
class PythonOfManyNames {
public:
    struct Name {
        std::string name;
        // As readelf gives a symbol's type: FUNC, OBJECT, IFUNC, TLS...; empty for a name defined nowhere.
        std::string type;
        // What the process's own dlsym(RTLD_DEFAULT) gave, 0 for nothing.
        uint64_t dlsym;
    };

    static constexpr const char* python = "/usr/bin/python3";

    PythonOfManyNames();

    bool isReady() const { return m_python && m_python->isReady() && m_names.size() == m_answered; }
    pid_t pid() const { return m_python->pid(); }
    const std::vector<Name>& names() const { return m_names; }
    size_t mappedObjectCount() const { return m_python->mappedObjectCount(); }

private:
    Zor::Testing::ScratchDirectory m_scratch;
    std::vector<Name> m_names;
    std::unique_ptr<StartedPython> m_python;
    size_t m_answered { 0 };
};
