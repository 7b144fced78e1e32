// Running zorcorpse in a test: its output, its status, and its JSON.
#pragma once

#include "ProgramRun.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace ZorcorpseTest {

using Zor::Testing::ProgramRun;

inline ProgramRun zorcorpse(const std::vector<std::string>& arguments)
{
    return ProgramRun::of(ZORCORPSE_PATH, arguments);
}

// The one document on standard output; a discarded value when it does not parse.
inline nlohmann::json jsonOf(const ProgramRun& run)
{
    return nlohmann::json::parse(run.out, nullptr, false);
}

inline size_t lineCount(const std::string& text)
{
    size_t count = 0;
    for (char character : text)
        count += character == '\n';
    return count;
}

} // namespace ZorcorpseTest
