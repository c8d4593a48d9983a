// SPDX-License-Identifier: Apache-2.0
#include <sdbusplus/sdbus.hpp>

namespace sdbusplus
{

// Built before, and so destroyed after, every global of a later priority
// (the default included): a bus that such a global releases at exit still
// calls through this object. mpci's connection is such a global: its
// priority (src/interface/init_order.hpp) must stay above this one's.
SdBusImpl sdbus_impl __attribute__((init_priority(101)));

// The leading :: picks the C library's function. Without it the name would find this member, which
// would call itself without end; the same holds for the forwarders below.
sd_bus* SdBusImpl::sd_bus_ref(sd_bus* bus)
{
    return ::sd_bus_ref(bus);
}

sd_bus* SdBusImpl::sd_bus_unref(sd_bus* bus)
{
    return ::sd_bus_unref(bus);
}

// Closes the connection for its other holders too, unlike sd_bus_unref, which just drops one
// reference.
sd_bus* SdBusImpl::sd_bus_flush_close_unref(sd_bus* bus)
{
    return ::sd_bus_flush_close_unref(bus);
}

// The string stays the connection's property, so a caller that needs it for longer must copy it.
int SdBusImpl::sd_bus_get_unique_name(sd_bus* bus, const char** unique)
{
    return ::sd_bus_get_unique_name(bus, unique);
}

// A failure can leave allocated strings in ret_error; whoever passed it must free them or hand
// them to an SdBusError.
int SdBusImpl::sd_bus_call(sd_bus* bus, sd_bus_message* m, uint64_t usec,
                           sd_bus_error* ret_error, sd_bus_message** reply)
{
    return ::sd_bus_call(bus, m, usec, ret_error, reply);
}

int SdBusImpl::sd_bus_message_new_method_call(
    sd_bus* bus, sd_bus_message** m, const char* destination, const char* path,
    const char* interface, const char* member)
{
    return ::sd_bus_message_new_method_call(bus, m, destination, path,
                                            interface, member);
}

sd_bus_message* SdBusImpl::sd_bus_message_ref(sd_bus_message* m)
{
    return ::sd_bus_message_ref(m);
}

int SdBusImpl::sd_bus_message_append_basic(sd_bus_message* m, char type,
                                           const void* p)
{
    return ::sd_bus_message_append_basic(m, type, p);
}

// size counts bytes, not elements: three uint16_t values are 6.
int SdBusImpl::sd_bus_message_append_array(sd_bus_message* m, char type,
                                           const void* ptr, size_t size)
{
    return ::sd_bus_message_append_array(m, type, ptr, size);
}

int SdBusImpl::sd_bus_message_open_container(sd_bus_message* m, char type,
                                             const char* contents)
{
    return ::sd_bus_message_open_container(m, type, contents);
}

int SdBusImpl::sd_bus_message_close_container(sd_bus_message* m)
{
    return ::sd_bus_message_close_container(m);
}

int SdBusImpl::sd_bus_message_read_basic(sd_bus_message* m, char type, void* p)
{
    return ::sd_bus_message_read_basic(m, type, p);
}

// On success *ptr points into the message itself, so the bytes must be copied out before the
// message is released. *size is in bytes.
int SdBusImpl::sd_bus_message_read_array(sd_bus_message* m, char type,
                                         const void** ptr, size_t* size)
{
    return ::sd_bus_message_read_array(m, type, ptr, size);
}

int SdBusImpl::sd_bus_message_enter_container(sd_bus_message* m, char type,
                                              const char* contents)
{
    return ::sd_bus_message_enter_container(m, type, contents);
}

int SdBusImpl::sd_bus_message_exit_container(sd_bus_message* m)
{
    return ::sd_bus_message_exit_container(m);
}

// With complete at 0 the question is about the container being read, otherwise about the whole
// message.
int SdBusImpl::sd_bus_message_at_end(sd_bus_message* m, int complete)
{
    return ::sd_bus_message_at_end(m, complete);
}

// Has three outcomes: positive for a match, 0 for another type, negative for a failure. Testing
// for nonzero alone would take a failure for a match.
int SdBusImpl::sd_bus_message_verify_type(sd_bus_message* m, char type,
                                          const char* contents)
{
    return ::sd_bus_message_verify_type(m, type, contents);
}

int SdBusImpl::sd_bus_message_skip(sd_bus_message* m, const char* types)
{
    return ::sd_bus_message_skip(m, types);
}

// Returns the negative errno even when it has filled e, so a negative result is no sign that the
// call went wrong.
int SdBusImpl::sd_bus_error_set_errno(sd_bus_error* e, int error)
{
    return ::sd_bus_error_set_errno(e, error);
}

void SdBusImpl::sd_bus_error_free(sd_bus_error* e)
{
    ::sd_bus_error_free(e);
}

// Gives 0 for an error that is not set and EIO for a name with no errno mapped to it.
int SdBusImpl::sd_bus_error_get_errno(const sd_bus_error* e)
{
    return ::sd_bus_error_get_errno(e);
}

} // namespace sdbusplus
