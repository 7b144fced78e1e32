// A python child running one of target/'s scripts under one installed interpreter, and the view of its own frames
// it wrote before it said it was ready.
#pragma once

#include "SpawnedTarget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ZorPythonStacksTest {

struct ViewFrame {
    std::string function;
    uint32_t line { 0 };
    std::string file;

    friend bool operator==(const ViewFrame&, const ViewFrame&) = default;
};

// The interpreters the tests run on: "3.9" to "3.13" from pyenv, "system" for /usr/bin/python3.
inline constexpr const char* everyInterpreter[] = { "3.9", "3.10", "3.11", "3.12", "3.13", "system" };
// The program of one; empty when this machine has none for the label.
std::string interpreterPath(const std::string& label);
// The path of one of target/'s scripts.
std::string pythonTargetScript(const std::string& name);
// "Python3_11", a test's name for one.
std::string interpreterName(const testing::TestParamInfo<const char*>&);

class PythonTarget : public Zor::Testing::SpawnedTarget {
public:
    // python_target.py by default: threads parked in every kind of call, and one spinning.
    explicit PythonTarget(const std::string& interpreter, const std::string& script = "python_target.py",
        Ready = Ready::Said);

    // Thread name ("sleeper", "main", ...) to the kernel's id of the thread.
    const std::map<std::string, uint64_t>& threads() const { return m_threads; }
    // Each parked thread's frames as the interpreter saw them, innermost first.
    const std::map<uint64_t, std::vector<ViewFrame>>& views() const { return m_views; }
    // The lines each function the spinning thread runs has code on, by function and file.
    const std::map<std::pair<std::string, std::string>, std::set<uint32_t>>& functionLines() const { return m_lines; }

private:
    std::map<std::string, uint64_t> m_threads;
    std::map<uint64_t, std::vector<ViewFrame>> m_views;
    std::map<std::pair<std::string, std::string>, std::set<uint32_t>> m_lines;
};

} // namespace ZorPythonStacksTest
