#pragma once

#include <string>
#include <vector>

namespace Zor::Testing {

// The argument vector that posix_spawn and exec take, for a program and its arguments: it points into the strings
// given, which must outlive it.
class ArgumentVector {
public:
    ArgumentVector(const std::string& program, const std::vector<std::string>& arguments);
    // A temporary would be gone before the vector is used.
    ArgumentVector(std::string&&, const std::vector<std::string>&) = delete;
    ArgumentVector(const std::string&, std::vector<std::string>&&) = delete;

    char* const* data() const { return m_pointers.data(); }

private:
    std::vector<char*> m_pointers;
};

} // namespace Zor::Testing
