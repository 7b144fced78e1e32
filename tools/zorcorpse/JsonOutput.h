// Every JSON report goes out this way: one indented document on standard output. Bytes that are not UTF-8
// (a thread may name itself anything) become U+FFFD rather than an exception; TargetText::putJson keeps their
// exact bytes beside them.
#pragma once

#include <nlohmann/json.hpp>

#include <iostream>
#include <string>

namespace Zor::Inspector {

inline std::string jsonText(const nlohmann::ordered_json& document)
{
    return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

inline void writeJson(const nlohmann::ordered_json& document)
{
    std::cout << jsonText(document) << '\n';
}

} // namespace Zor::Inspector
