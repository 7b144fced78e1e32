#include "ArgumentVector.h"

namespace Zor::Testing {

ArgumentVector::ArgumentVector(const std::string& program, const std::vector<std::string>& arguments)
{
    // The exec family takes non-const pointers for historical reasons; it writes nothing through them.
    m_pointers.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments)
        m_pointers.push_back(const_cast<char*>(argument.c_str()));
    m_pointers.push_back(nullptr);
}

} // namespace Zor::Testing
