// Every JSON report goes out this way: one indented document on standard output. Bytes that are not UTF-8
// (a thread may name itself anything) become U+FFFD rather than an exception; TargetText::putJson keeps their
// exact bytes beside them.
#pragma once

#include <nlohmann/json.hpp>

#include <iostream>

namespace Zor::Inspector {

inline void writeJson(const nlohmann::ordered_json& document)
{
    std::cout << document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
}

} // namespace Zor::Inspector
