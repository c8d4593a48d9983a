// SPDX-License-Identifier: Apache-2.0
#include "message_signals.hpp"

#include "bmc_names.hpp"
#include "cancellation.hpp"
#include "connection.hpp"
#include "library_lock.hpp"
#include "method_call.hpp"
#include "name_owner.hpp"

#include <sdbusplus/exception.hpp>

#include <cerrno>
#include <string>

namespace mpci
{
namespace
{

// A slot freed with its connection: the rules are gone.
void onMessagesFreed(void* userdata)
{
    const auto lock = lockLibrary();
    static_cast<MessageMatches*>(userdata)->messages = nullptr;
}

void onOwnerChangesFreed(void* userdata)
{
    const auto lock = lockLibrary();
    static_cast<MessageMatches*>(userdata)->ownerChanges = nullptr;
}

int noteMessage(sd_bus_message* m, MessageMatches& matches)
{
    const char* sender = sd_bus_message_get_sender(m);
    if (matches.handler == nullptr || sender == nullptr ||
        matches.owner.empty() || matches.owner != sender)
    {
        return 0;
    }
    ControllerMessage message;
    if (!readControllerMessage(m, matches.vendorId, message))
    {
        return 0;
    }
    // The handler may drop the rules or register: nothing of `matches` is
    // used after it.
    matches.handler(matches.context, message);
    return 0;
}

int onMessage(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/)
{
    return catchAllButUnwind(
        [&] {
        const auto lock = lockLibrary();
        return noteMessage(m, *static_cast<MessageMatches*>(userdata));
        },
        // Memory ran out, or the lock could not be taken: this one message
        // is lost, and nothing may cross sd-bus.
        [](const std::exception*) { return 0; });
}

// The daemon's owner, followed through the bus's own NameOwnerChanged.
int followOwner(sd_bus_message* m, MessageMatches& matches)
{
    readOwnerChange(m, bmc::mctpService, matches.owner);
    return 0;
}

int onOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/)
{
    return catchAllButUnwind(
        [&] {
        const auto lock = lockLibrary();
        return followOwner(m, *static_cast<MessageMatches*>(userdata));
        },
        [](const std::exception*) { return 0; });
}

std::string messageRule()
{
    return std::string("type='signal',sender='") + bmc::mctpService +
           "',path='" + bmc::mctpPath + "',interface='" + bmc::mctpInterface +
           "',member='" + bmc::messageSignal + "'";
}

int addRule(sd_bus* conn, const std::string& rule,
            sd_bus_message_handler_t handler, sd_bus_destroy_t freed,
            MessageMatches& matches, sd_bus_slot*& slot)
{
    sd_bus_slot* added = nullptr;
    int r = 0;
    {
        // Adding a rule is a call to the bus inside sd-bus.
        const CancelDeferred deferred;
        r = sd_bus_add_match(conn, &added, rule.c_str(), handler, &matches);
    }
    if (r < 0)
    {
        return r;
    }
    // Floating, the connection holds the slot, so that the rules never
    // keep it alive (the host may replace `bus` on its own).
    sd_bus_slot_set_destroy_callback(added, freed);
    sd_bus_slot_set_floating(added, 1);
    sd_bus_slot_unref(added);
    slot = added;
    return 0;
}

void dropSlot(sd_bus_slot*& slot)
{
    if (slot == nullptr)
    {
        return;
    }
    // Ours again, then freed quietly; removing the rule tells the bus (a
    // RemoveMatch that is not waited for).
    const CancelDeferred deferred;
    sd_bus_slot_ref(slot);
    sd_bus_slot_set_destroy_callback(slot, nullptr);
    sd_bus_slot_set_floating(slot, 0);
    sd_bus_slot_unref(slot);
    slot = nullptr;
}

} // namespace

bool readControllerMessage(sd_bus_message* m, uint16_t vendorId,
                           ControllerMessage& message)
{
    uint8_t type = 0;
    int tagOwner = 0;
    const void* data = nullptr;
    size_t length = 0;
    if (sd_bus_message_has_signature(m, "yyybay") <= 0 ||
        sd_bus_message_rewind(m, true) < 0 ||
        sd_bus_message_read(m, "yyyb", &type, &message.eid, &message.tag,
                            &tagOwner) < 0 ||
        sd_bus_message_read_array(m, 'y', &data, &length) < 0)
    {
        return false;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (type != vendorDefinedType || message.tag > 7 || length < 3 ||
        length > UINT32_MAX || bytes[0] != type ||
        ((bytes[1] << 8) | bytes[2]) != vendorId)
    {
        return false;
    }
    message.tagOwner = tagOwner != 0;
    message.data = bytes;
    message.length = static_cast<uint32_t>(length);
    return true;
}

MessageMatches::~MessageMatches()
{
    dropMessageMatches(*this);
}

bool messageMatchesOn(const MessageMatches& matches, sd_bus* conn)
{
    return matches.messages != nullptr && matches.ownerChanges != nullptr &&
           sd_bus_slot_get_bus(matches.messages) == conn;
}

int addMessageMatches(sd_bus* conn, MessageMatches& matches)
{
    if (conn == nullptr)
    {
        return -ENOTCONN;
    }
    dropMessageMatches(matches);
    int r = addRule(conn, messageRule(), onMessage, onMessagesFreed, matches,
                    matches.messages);
    if (r >= 0)
    {
        r = addRule(conn, ownerChangeRule(bmc::mctpService), onOwnerChanged,
                    onOwnerChangesFreed, matches, matches.ownerChanges);
    }
    // Asked once the owner's changes are routed here: a change the answer
    // already knows comes before it, and is read after it, to the same end.
    if (r >= 0)
    {
        r = askNameOwner(conn, bmc::mctpService, matches.owner);
    }
    if (r < 0)
    {
        dropMessageMatches(matches);
    }
    return r;
}

void dropMessageMatches(MessageMatches& matches)
{
    dropSlot(matches.messages);
    dropSlot(matches.ownerChanges);
    matches.owner.clear();
}

Outcome<int32_t> sendAnswer(const CallContext& calls,
                            const ControllerAnswer& answer)
{
    sdbusplus::bus_t* const conn = calls.bus.get();
    if (conn == nullptr)
    {
        return notConnected();
    }
    CallResult reply = [&]() -> CallResult {
        try
        {
            auto call =
                conn->new_method_call(bmc::mctpService, bmc::mctpPath,
                                      bmc::mctpInterface, bmc::answerMethod);
            call.append(answer.eid, answer.tag, false);
            if (const int r = sd_bus_message_append_array(
                    call.get(), 'y', answer.data, answer.length);
                r < 0)
            {
                return CallFailure{sdbusplus::exception::SdBusError(
                    -r, "sd_bus_message_append_array")};
            }
            return callMethod(calls, *conn, call);
        }
        catch (sdbusplus::exception::SdBusError& e)
        {
            return CallFailure{std::move(e)};
        }
    }();
    if (!reply)
    {
        return std::move(reply.failure());
    }
    int32_t status = 0;
    sd_bus_message* m = reply.value().get();
    if (sd_bus_message_has_signature(m, "i") <= 0 ||
        sd_bus_message_read_basic(m, 'i', &status) < 0)
    {
        return CallFailure{
            sdbusplus::exception::SdBusError(EBADMSG, "sd_bus_message_read"),
            false, CallFailure::Kind::wrongShape};
    }
    return status;
}

} // namespace mpci
