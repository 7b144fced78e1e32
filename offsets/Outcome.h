#pragma once

#include <cstdlib>
#include <utility>
#include <variant>

namespace Zor {

// A value or the reason there is none. Converts to true exactly when it holds a value; asking a failure for its
// value (or a value for its error) is a programming error and stops the program.
template <typename Value, typename Error>
class Outcome {
public:
    Outcome(Value value) : m_state(std::in_place_index<0>, std::move(value)) {}
    Outcome(Error error) : m_state(std::in_place_index<1>, std::move(error)) {}

    explicit operator bool() const { return m_state.index() == 0; }

    const Value& operator*() const { return checked<0>(); }
    const Value* operator->() const { return &checked<0>(); }
    const Error& error() const { return checked<1>(); }

private:
    template <std::size_t index>
    const auto& checked() const
    {
        const auto* held = std::get_if<index>(&m_state);
        if (!held)
            std::abort();
        return *held;
    }

    std::variant<Value, Error> m_state;
};

} // namespace Zor
