// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <systemd/sd-bus.h>

#include <cstddef>
#include <cstdint>

namespace sdbusplus
{

// Buses, messages and errors reach sd-bus only through this, so a test can
// hand them a mock for the failures a real bus cannot produce.
class SdBusInterface
{
  public:
    // Buses and messages keep a plain pointer to this interface and never delete it, so the
    // implementation must outlive them.
    virtual ~SdBusInterface() = default;

    // Pairs with the single release in bus's deleter; the adopting constructor skips it because
    // the caller's reference is taken over.
    virtual sd_bus* sd_bus_ref(sd_bus* bus) = 0;
    virtual sd_bus* sd_bus_unref(sd_bus* bus) = 0;
    virtual sd_bus* sd_bus_flush_close_unref(sd_bus* bus) = 0;
    // The name stays the bus's property, so get_unique_name copies it into a std::string.
    virtual int sd_bus_get_unique_name(sd_bus* bus, const char** unique) = 0;
    // On success the caller owns one reference to *reply, which message_t adopts; on failure
    // ret_error holds the details that SdBusError takes over.
    virtual int sd_bus_call(sd_bus* bus, sd_bus_message* m, uint64_t usec,
                            sd_bus_error* ret_error,
                            sd_bus_message** reply) = 0;

    virtual int sd_bus_message_new_method_call(
        sd_bus* bus, sd_bus_message** m, const char* destination,
        const char* path, const char* interface, const char* member) = 0;
    virtual sd_bus_message* sd_bus_message_ref(sd_bus_message* m) = 0;
    // For 's', p is the string pointer itself; for a number it is the address of the value.
    virtual int sd_bus_message_append_basic(sd_bus_message* m, char type,
                                            const void* p) = 0;
    // size counts bytes, not elements: three uint16_t values are passed as 6.
    virtual int sd_bus_message_append_array(sd_bus_message* m, char type,
                                            const void* ptr, size_t size) = 0;
    // contents is the element's signature without the array's own 'a': a vector of byte vectors
    // opens 'a' with "ay".
    virtual int sd_bus_message_open_container(sd_bus_message* m, char type,
                                              const char* contents) = 0;
    virtual int sd_bus_message_close_container(sd_bus_message* m) = 0;
    // Unlike in append_basic, p for 's' is the address of a const char*, set to text the message
    // owns, hence the copy in readOne.
    virtual int sd_bus_message_read_basic(sd_bus_message* m, char type,
                                          void* p) = 0;
    virtual int sd_bus_message_read_array(sd_bus_message* m, char type,
                                          const void** ptr, size_t* size) = 0;
    virtual int sd_bus_message_enter_container(sd_bus_message* m, char type,
                                               const char* contents) = 0;
    // Fails while elements remain unread, so the array loop runs until sd_bus_message_at_end
    // reports the end.
    virtual int sd_bus_message_exit_container(sd_bus_message* m) = 0;
    // With complete 0 the question is about the container entered last, not the whole message.
    virtual int sd_bus_message_at_end(sd_bus_message* m, int complete) = 0;
    // Only peeks: the read position stays put, so readFirstMatch can try one alternative after
    // another on the same variant.
    virtual int sd_bus_message_verify_type(sd_bus_message* m, char type,
                                           const char* contents) = 0;
    virtual int sd_bus_message_skip(sd_bus_message* m, const char* types) = 0;

    virtual int sd_bus_error_set_errno(sd_bus_error* e, int error) = 0;
    // Also resets the struct to empty, so freeing it again is harmless.
    virtual void sd_bus_error_free(sd_bus_error* e) = 0;
    virtual int sd_bus_error_get_errno(const sd_bus_error* e) = 0;
};

// Calls the sd-bus function of the same name.
class SdBusImpl : public SdBusInterface
{
  public:
    // Inside these members the unqualified name finds the member itself, so each definition must
    // call the library's function with a leading ::, or it would recurse.
    sd_bus* sd_bus_ref(sd_bus* bus) override;
    sd_bus* sd_bus_unref(sd_bus* bus) override;
    sd_bus* sd_bus_flush_close_unref(sd_bus* bus) override;
    int sd_bus_get_unique_name(sd_bus* bus, const char** unique) override;
    int sd_bus_call(sd_bus* bus, sd_bus_message* m, uint64_t usec,
                    sd_bus_error* ret_error, sd_bus_message** reply) override;

    int sd_bus_message_new_method_call(
        sd_bus* bus, sd_bus_message** m, const char* destination,
        const char* path, const char* interface, const char* member) override;
    sd_bus_message* sd_bus_message_ref(sd_bus_message* m) override;
    int sd_bus_message_append_basic(sd_bus_message* m, char type,
                                    const void* p) override;
    int sd_bus_message_append_array(sd_bus_message* m, char type,
                                    const void* ptr, size_t size) override;
    int sd_bus_message_open_container(sd_bus_message* m, char type,
                                      const char* contents) override;
    int sd_bus_message_close_container(sd_bus_message* m) override;
    int sd_bus_message_read_basic(sd_bus_message* m, char type,
                                  void* p) override;
    int sd_bus_message_read_array(sd_bus_message* m, char type,
                                  const void** ptr, size_t* size) override;
    int sd_bus_message_enter_container(sd_bus_message* m, char type,
                                       const char* contents) override;
    int sd_bus_message_exit_container(sd_bus_message* m) override;
    int sd_bus_message_at_end(sd_bus_message* m, int complete) override;
    int sd_bus_message_verify_type(sd_bus_message* m, char type,
                                   const char* contents) override;
    int sd_bus_message_skip(sd_bus_message* m, const char* types) override;

    int sd_bus_error_set_errno(sd_bus_error* e, int error) override;
    void sd_bus_error_free(sd_bus_error* e) override;
    int sd_bus_error_get_errno(const sd_bus_error* e) override;
};

// The default for buses and errors made without an interface; it holds no data, so all of them can
// share it.
extern SdBusImpl sdbus_impl;

} // namespace sdbusplus
