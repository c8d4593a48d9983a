// SPDX-License-Identifier: Apache-2.0
#include <sdbusplus/exception.hpp>

#include <utility>

namespace sdbusplus::exception
{

// Turns a failed sd-bus step into an exception that owns the sd_bus_error behind it. Both
// constructors first fill the error and then compose the text from it, so what() only hands out a
// stored string. Moves zero the source's error, which leaves one owner for the strings, and the
// destructor frees them through the interface that came with them.
SdBusError::SdBusError(int error, const char* prefix, SdBusInterface* intf) :
    intf(intf)
{
    intf->sd_bus_error_set_errno(&this->error, error);
    composeText(prefix);
}

// Takes the strings over from the caller. With a null error the text is the prefix alone.
SdBusError::SdBusError(sd_bus_error* error, const char* prefix,
                       SdBusInterface* intf) :
    intf(intf)
{
    if (error != nullptr)
    {
        // Zeroing the caller's error keeps its own later free from releasing strings that now
        // belong here.
        this->error = std::exchange(*error, sd_bus_error{});
    }
    composeText(prefix);
}

SdBusError::SdBusError(SdBusError&& other) noexcept :
    intf(other.intf), error(std::exchange(other.error, sd_bus_error{})),
    text(std::move(other.text))
{}

SdBusError& SdBusError::operator=(SdBusError&& other) noexcept
{
    if (this != &other)
    {
        // Must come before intf and error are replaced: the old strings go back through the old
        // interface, and afterwards nothing would point to them.
        intf->sd_bus_error_free(&error);
        intf = other.intf;
        error = std::exchange(other.error, sd_bus_error{});
        text = std::move(other.text);
    }
    return *this;
}

SdBusError::~SdBusError()
{
    intf->sd_bus_error_free(&error);
}

const char* SdBusError::name() const noexcept
{
    return error.name != nullptr ? error.name : "";
}

const char* SdBusError::description() const noexcept
{
    return error.message != nullptr ? error.message : "";
}

const char* SdBusError::what() const noexcept
{
    return text.c_str();
}

int SdBusError::get_errno() const noexcept
{
    return intf->sd_bus_error_get_errno(&error);
}

// Skips what the error lacks: prefix "step" with the name org.example.Error.Unmapped and no
// message gives "step: org.example.Error.Unmapped".
void SdBusError::composeText(const char* prefix)
{
    text = prefix;
    if (error.name != nullptr)
    {
        text += ": ";
        text += error.name;
    }
    if (error.message != nullptr)
    {
        text += ": ";
        text += error.message;
    }
}

} // namespace sdbusplus::exception
