/*
 * Finds the interpreters and scripts the tests run, and turns the report a child prints into maps
 * the tests can query. The constructor hands the script to the base class, then sorts the reported
 * lines by their first word and word count into threads, frames and line sets. Lines of another
 * shape are passed over.
 */
#include "PythonTarget.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace ZorPythonStacksTest {

std::string interpreterPath(const std::string& label)
{
    if (label == "system")
        return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : std::string();
    const char* root = std::getenv("PYENV_ROOT");
    std::filesystem::path versions = std::filesystem::path(root ? root : "/root/.pyenv") / "versions";
    // With an error code, a versions directory that is missing gives an empty loop instead of an
    // exception.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(versions, error)) {
        std::string name = entry.path().filename();
        std::filesystem::path program = entry.path() / "bin" / ("python" + label);
        // The added dot keeps "3.1" from matching "3.10.4", while "3.9" still matches "3.9.18".
        if (name.starts_with(label + ".") && std::filesystem::exists(program))
            return program;
    }
    return {};
}

std::string pythonTargetScript(const std::string& name)
{
    return std::string(ZOR_PYTHON_TARGET_SCRIPTS) + "/" + name;
}

std::string interpreterName(const testing::TestParamInfo<const char*>& interpreter)
{
    std::string name = interpreter.param;
    // A googletest parameter name cannot hold a dot.
    std::replace(name.begin(), name.end(), '.', '_');
    return "Python" + name;
}

PythonTarget::PythonTarget(const std::string& interpreter, const std::string& script, Ready ready)
    : SpawnedTarget(interpreter, { pythonTargetScript(script) }, ready)
{
    for (const std::vector<std::string>& words : lines()) {
        if (words.size() == 3 && words[0] == "thread") {
            m_threads[words[1]] = std::strtoull(words[2].c_str(), nullptr, 10);
        } else if (words.size() == 5 && words[0] == "frame") {
            auto& view = m_views[std::strtoull(words[1].c_str(), nullptr, 10)];
            // Written outermost first, as tracebacks are.
            view.insert(view.begin(), ViewFrame { words[2], static_cast<uint32_t>(std::stoul(words[3])), words[4] });
        } else if (words.size() == 4 && words[0] == "lines") {
            // The words "lines f 4,5,7 a.py" add 4, 5 and 7 under the key (f, a.py).
            std::set<uint32_t>& numbers = m_lines[{ words[1], words[3] }];
            std::istringstream list(words[2]);
            for (std::string number; std::getline(list, number, ',');)
                numbers.insert(static_cast<uint32_t>(std::stoul(number)));
        }
    }
}

} // namespace ZorPythonStacksTest
