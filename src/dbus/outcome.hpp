// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "call_failure.hpp"

#include <utility>
#include <variant>

namespace mpci
{

/**
 * What a D-Bus call of the library gave: its value, or how it failed (a
 * Failure, CallFailure unless the call says otherwise), never both and never
 * neither. The caller reports a failure; nothing below it prints one.
 */
template <typename T, typename Failure = CallFailure>
class Outcome
{
  public:
    // Implicit, so that a call returns its value or its failure as it is.
    Outcome(T value) : held(std::in_place_index<0>, std::move(value)) {}
    Outcome(Failure failure) : held(std::in_place_index<1>, std::move(failure))
    {}

    bool succeeded() const noexcept
    {
        return held.index() == 0;
    }
    explicit operator bool() const noexcept
    {
        return succeeded();
    }

    /** @throws std::bad_variant_access when the call failed. */
    T& value()
    {
        return std::get<0>(held);
    }
    const T& value() const
    {
        return std::get<0>(held);
    }
    T* operator->()
    {
        return &value();
    }
    const T* operator->() const
    {
        return &value();
    }

    /** @throws std::bad_variant_access when the call succeeded. */
    Failure& failure()
    {
        return std::get<1>(held);
    }
    const Failure& failure() const
    {
        return std::get<1>(held);
    }

  private:
    std::variant<T, Failure> held;
};

} // namespace mpci
