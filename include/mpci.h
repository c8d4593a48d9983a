/* SPDX-License-Identifier: Apache-2.0 */
/*
 * mpci: MCTP over PCIe for storage controllers, through the BMC's D-Bus
 * services.
 *
 * A consumer registers with a PCI vendor ID. The library lists the MCTP
 * daemon's PCIe endpoints and the SMBIOS board inventory through the object
 * mapper, writes the supported controllers of that vendor into eidList and
 * hands the table to ctrlFound; the consumer then sends request payloads to
 * the reported endpoint IDs with mpci_send_msg.
 *
 * docs/host-rules.md holds the host's rules in full (threads, cancellation,
 * the connection's thread, signals, a shared connection, diagnostics, the
 * bus, sends that do not block, the watch); docs/reliability.md gives the
 * reasons and the tests. In short:
 *  - The library starts no thread. Calls block on the caller's thread,
 *    callbacks run on it inside the call (or the processing) that triggers
 *    them. Any function may be called from any thread: one recursive,
 *    first-come-first-served lock runs them one at a time; a callback may
 *    call into the library. eidList, MCTP_RecvReq and bus change only under
 *    it: read eidList from ctrlFound or between registrations; do not touch
 *    bus while another thread may be inside the library.
 *  - A host that processes the connection itself (sd_bus_attach_event,
 *    sdbusplus, its own sd_bus_process) makes every call on that thread;
 *    its processing then also does the library's deferred work, through
 *    sd-bus's timeout and a call the connection makes to itself
 *    (/org/mpci/alarm, org.mpci.Alarm.Ring), which its filters see.
 *  - Cancellation is deferred: a cancelled thread ends once its D-Bus call
 *    is over, or where it writes a line; the library stays usable.
 *  - Register from a thread that lives as long as the library is used; do
 *    not free an ended thread's default connection or loop.
 *  - A signal never ends a call nor sends a request twice; where a loop,
 *    sends in flight or deferred work are on the connection, that attempt
 *    fails with EINTR and mpci_send_msg makes no further one.
 *  - The host's handlers never run inside a call; a host making its own
 *    asynchronous calls on the default connection attaches it to a loop.
 *  - Diagnostics are single lines on stdout (printf) and stderr (std::cerr);
 *    a line that cannot be written is dropped.
 *  - The bus is the calling thread's sd_bus_default; DBUS_STARTER_BUS_TYPE=
 *    system and DBUS_SYSTEM_BUS_ADDRESS point it elsewhere.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>
#if __has_include(<sdbusplus/bus.hpp>)
/* The binding's headers (for `bus`) are read with the pedantic warnings
 * off: current sdbusplus uses libsystemd's SD_BUS_ERROR_NULL, a compound
 * literal, which -Wpedantic flags in C++. The consumer's own code keeps
 * every warning it asked for. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#ifdef __clang__
#pragma clang diagnostic ignored "-Wc99-extensions"
#pragma clang diagnostic ignored "-Wpessimizing-move"
#endif
#include <sdbusplus/bus.hpp>
#pragma GCC diagnostic pop
#define MPCI_HAVE_SDBUSPLUS 1
#endif
#endif

/** Marks the symbols the library exports; everything else is hidden. */
#define MPCI_EXPORT __attribute__((visibility("default")))

/* Compile-time layout checks that read the same in C and C++. */

#ifdef __cplusplus
#define MPCI_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#define MPCI_ALIGNOF(type) alignof(type)
#else
#define MPCI_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#define MPCI_ALIGNOF(type) _Alignof(type)
#endif

/** Status of mpci_register, mpci_unregister and mpci_send_msg: success. */
#define MPCI_OK 0
/** mpci_register: no controller found, or the registration failed. */
#define MPCI_NO_CTRL 1
/** mpci_send_msg: the send failed (every attempt, or the call was refused). */
#define MPCI_SEND_FAILED 6

/** Number of records in eidList. */
#define MPCI_EID_TABLE_SIZE 5

/**
 * How long, in milliseconds, mpci_send_msg asks the MCTP daemon to wait for
 * the endpoint's response (the method's third argument). It must stay well
 * below sd-bus's own method-call timeout (25 s by default).
 */
#define MPCI_RESPONSE_TIMEOUT_MS 5000u

/** Longest request payload and largest response capacity of one exchange. */
#define MPCI_MAX_PAYLOAD 65535u

/**
 * How many asynchronous sends have a call waiting for its reply on the bus
 * at once; the others wait inside the library, in the order they were
 * started, and go out as calls end (see mpci_send_msg_async). dbus-daemon
 * refuses a connection more than 128 calls waiting for a reply by default
 * (its max_replies_per_connection, also the system bus's), and the
 * connection is shared: half of that is left to the blocking sends, the
 * queries and the host's own calls. dbus-broker has no such limit, and 64
 * calls in flight already keep a bus and the MCTP daemon busy.
 */
#define MPCI_MAX_ASYNC_CALLS 64u

#ifdef __cplusplus
extern "C"
{
#endif

/**
 * One discovered controller: 22 bytes, packed, little-endian.
 * The reserved bytes are never written by the library.
 */
typedef struct __attribute__((packed)) EidEntry
{
    uint8_t eid;           /**< offset 0: the controller's MCTP endpoint ID */
    uint8_t reserved1[3];  /**< offset 1 */
    uint8_t fixedBytes[4]; /**< offset 4: always 01 00 00 00 */
    uint8_t reserved2[4];  /**< offset 8 */
    uint16_t deviceId;     /**< offset 12: the controller's PCI device ID */
    uint32_t vendorId;     /**< offset 14: the registration's vendor ID */
    uint8_t reserved3[4];  /**< offset 18 */
} EidEntry;

MPCI_STATIC_ASSERT(sizeof(EidEntry) == 22, "EidEntry is 22 bytes");
MPCI_STATIC_ASSERT(offsetof(EidEntry, reserved1) == 1, "EidEntry.reserved1");
MPCI_STATIC_ASSERT(offsetof(EidEntry, fixedBytes) == 4, "EidEntry.fixedBytes");
MPCI_STATIC_ASSERT(offsetof(EidEntry, reserved2) == 8, "EidEntry.reserved2");
MPCI_STATIC_ASSERT(offsetof(EidEntry, deviceId) == 12, "EidEntry.deviceId");
MPCI_STATIC_ASSERT(offsetof(EidEntry, vendorId) == 14, "EidEntry.vendorId");
MPCI_STATIC_ASSERT(offsetof(EidEntry, reserved3) == 18, "EidEntry.reserved3");

/**
 * Called by mpci_register when discovery found at least one controller, on
 * the caller's thread, inside mpci_register: eidList and the connection are
 * already new, MCTP_RecvReq still holds the previous registration's callback.
 * @param count number of records this registration wrote, 1 to 5
 * @param table eidList itself (not a copy); valid while the library is
 *              loaded, rewritten by the next registration
 * The result is ignored.
 */
typedef int (*CtrlFoundCallback)(uint8_t count, EidEntry* table);

/**
 * Called by mpci_send_msg after a successful, non-empty response, on the
 * caller's thread, before mpci_send_msg returns. An empty response calls
 * nothing.
 * @param eid      the endpoint ID passed to mpci_send_msg
 * @param data     the caller's own response buffer, holding the response
 * @param len      the response length, 1 to 65535 (also stored in *respLen)
 * @param reserved1 always 0
 * @param reserved2 always 0
 * The result is ignored.
 */
typedef int (*RecvReqCallback)(uint8_t eid, uint8_t* data, uint32_t len,
                               uint32_t reserved1, uint32_t reserved2);

/**
 * One payload exchange, as VTQ_sendPCIeCmd takes it. Natural alignment:
 * 24 bytes with 4-byte alignment where pointers are 32 bits wide.
 */
typedef struct VTQPCIeCmd
{
    uint8_t reservedA;      /**< unused */
    uint8_t eid;            /**< target endpoint, the method's first argument */
    uint16_t reservedB;     /**< not read */
    uint8_t reservedC;      /**< not read */
    uint16_t reqLen;        /**< request length in bytes */
    const uint8_t* reqData; /**< request payload, reqLen bytes (only read) */
    uint16_t respLen;       /**< in: capacity of respData; out, on success
                                 only: the response length */
    uint8_t* respData;      /**< response buffer, written on success only */
    uint16_t methodParam;   /**< the method's third argument, unchanged */
} VTQPCIeCmd;

/* An offset rounded up to the alignment of a pointer, for the checks below. */
#define MPCI_PTR_ALIGNED(off)                                                  \
    (((off) + sizeof(void*) - 1) & ~(sizeof(void*) - 1))
MPCI_STATIC_ASSERT(offsetof(VTQPCIeCmd, eid) == 1, "VTQPCIeCmd.eid");
MPCI_STATIC_ASSERT(offsetof(VTQPCIeCmd, reservedB) == 2,
                   "VTQPCIeCmd.reservedB");
MPCI_STATIC_ASSERT(offsetof(VTQPCIeCmd, reservedC) == 4,
                   "VTQPCIeCmd.reservedC");
MPCI_STATIC_ASSERT(offsetof(VTQPCIeCmd, reqLen) == 6, "VTQPCIeCmd.reqLen");
MPCI_STATIC_ASSERT(offsetof(VTQPCIeCmd, reqData) == 8, "VTQPCIeCmd.reqData");
MPCI_STATIC_ASSERT(offsetof(VTQPCIeCmd, respLen) == 8 + sizeof(void*),
                   "VTQPCIeCmd.respLen");
MPCI_STATIC_ASSERT(offsetof(VTQPCIeCmd, respData) ==
                       MPCI_PTR_ALIGNED(10 + sizeof(void*)),
                   "VTQPCIeCmd.respData");
MPCI_STATIC_ASSERT(offsetof(VTQPCIeCmd, methodParam) ==
                       MPCI_PTR_ALIGNED(10 + sizeof(void*)) + sizeof(void*),
                   "VTQPCIeCmd.methodParam");
MPCI_STATIC_ASSERT(sizeof(VTQPCIeCmd) ==
                       MPCI_PTR_ALIGNED(MPCI_PTR_ALIGNED(10 + sizeof(void*)) +
                                        sizeof(void*) + 2),
                   "VTQPCIeCmd size");
MPCI_STATIC_ASSERT(sizeof(void*) != 4 || (sizeof(VTQPCIeCmd) == 24 &&
                                          MPCI_ALIGNOF(VTQPCIeCmd) == 4),
                   "VTQPCIeCmd is 24 bytes, 4-aligned, on 32-bit targets");

/**
 * Connects to the default D-Bus bus, discovers the controllers of vendorId
 * and reports them.
 *
 * @param vendorId  PCI vendor ID of the wanted controllers
 * @param reserved  never read
 * @param ctrlFound called once with the count and eidList when at least one
 *                  controller was found; may be null (then skipped)
 * @param recvReq   stored as MCTP_RecvReq when at least one controller was
 *                  found (null included); kept unchanged otherwise
 * @return MPCI_OK (0) when controllers were found; MPCI_NO_CTRL (1) when none
 *         was found ("[mpci_register] No ctrl found!" on standard output) or
 *         when connecting or discovery failed ("[mpci_register] <error>" on
 *         standard error; ctrlFound not called, MCTP_RecvReq unchanged).
 *
 * Each registration releases the previous connection before it acquires the
 * default one again, and rewrites eidList from record 0. Records past the
 * reported count keep what an earlier registration wrote. When more than
 * five controllers qualify, the first five are kept and the rest are
 * counted in one line on standard error.
 */
MPCI_EXPORT int mpci_register(uint16_t vendorId, uint32_t reserved,
                              CtrlFoundCallback ctrlFound,
                              RecvReqCallback recvReq);

/** Does nothing: the connection, eidList and MCTP_RecvReq stay. Returns 0. */
MPCI_EXPORT int mpci_unregister(void);

/**
 * Sends one request payload to an endpoint and waits for its response.
 *
 * @param eid      target MCTP endpoint ID
 * @param reqData  request payload, reqLen bytes (may be null when reqLen is 0)
 * @param reqLen   request length, at most MPCI_MAX_PAYLOAD
 * @param respData response buffer; null is refused
 * @param respLen  in: capacity of respData (a capacity above
 *                 MPCI_MAX_PAYLOAD is offered as MPCI_MAX_PAYLOAD); out: the
 *                 response length after success, 0 after failure
 * @param attempts largest number of attempts; 0 makes one
 * @return MPCI_OK (0) on the first successful attempt, after MCTP_RecvReq
 *         (when set) got a non-empty response; MPCI_SEND_FAILED (6) when
 *         respData is null (nothing else happens, *respLen untouched), when
 *         reqLen exceeds MPCI_MAX_PAYLOAD (nothing sent or printed,
 *         *respLen = 0), or after the last failed attempt. Each failed
 *         attempt prints "Failed VTQ_sendPCIeCmd" on standard output; a
 *         response longer than the capacity counts as a failed attempt.
 *         An attempt whose wait a signal cut short where an event loop is
 *         attached is the last one (see Signals above). An exception thrown
 *         by MCTP_RecvReq is caught; the status stays MPCI_OK.
 *
 * Call it after a registration: before the first one there is no
 * connection, and every attempt fails. reqData must hold reqLen bytes and
 * respData room for the capacity; the library keeps neither pointer after
 * the call. Each attempt asks the daemon to wait MPCI_RESPONSE_TIMEOUT_MS for
 * the endpoint; the status does not tell the failures apart, the lines do.
 */
MPCI_EXPORT int mpci_send_msg(uint8_t eid, const uint8_t* reqData,
                              uint32_t reqLen, uint8_t* respData,
                              uint32_t* respLen, uint32_t attempts);

/*
 * Sends that do not block (since 1.1.0); docs/host-rules.md tells why.
 *
 * mpci_send_msg_async returns at once; its done callback runs when the
 * library's connection is processed, in one of two ways:
 *  - an sd-event loop: mpci_attach_event(event) puts the library's own event
 *    source on it (not sd_bus_attach_event: sd_bus_get_event() stays NULL);
 *    later registrations' connections go on that loop too. A connection the
 *    host attached to a loop itself is left to that loop.
 *  - any other loop: poll mpci_get_fd() for mpci_get_events(), wake up no
 *    later than mpci_get_timeout(), then call mpci_process() until it
 *    returns 0, as with sd_bus_get_fd/_events/_timeout and sd_bus_process.
 *    Poll the library's descriptor, never the connection's socket: it is
 *    readable whenever the connection needs processing, also when another
 *    thread's call took the replies off the socket. It stays the same for
 *    the life of the library; asking again does no harm.
 * Completions come in the order the replies arrive, on the processing
 * thread, under the library's lock (a callback may call into the library, a
 * registration included); never inside mpci_send_msg_async or a blocking
 * mpci_send_msg.
 */

/**
 * The end of an asynchronous send; runs exactly once for every
 * mpci_send_msg_async that returned 0.
 * @param context  the caller's pointer, as given to mpci_send_msg_async
 * @param eid      the endpoint the request went to
 * @param status   MPCI_OK (0), or MPCI_SEND_FAILED (6) once every attempt
 *                 failed or a registration replaced the connection
 * @param respData the response, respLen bytes; it points into the received
 *                 message and is valid only during the callback (copy what
 *                 is needed); null when respLen is 0
 * @param respLen  the response length, at most the send's capacity; 0 on
 *                 failure
 */
typedef void (*SendDoneCallback)(void* context, uint8_t eid, int status,
                                 uint8_t* respData, uint32_t respLen);

/** sd-event's loop object, declared as <systemd/sd-event.h> declares it. */
typedef struct sd_event sd_event;

/**
 * Starts sending one request payload to an endpoint; the response, or the
 * failure, comes to done.
 *
 * The exchange is mpci_send_msg's: the same method call, daemon wait
 * (MPCI_RESPONSE_TIMEOUT_MS) and sd-bus timeout; up to `attempts` attempts
 * (0 makes one), each failed one printing the lines mpci_send_msg prints
 * ("Failed VTQ_sendPCIeCmd" on standard output, the D-Bus error on standard
 * error). When an attempt's reply fails, the next attempt is sent as that
 * reply is processed; when an attempt fails at once (a closed connection),
 * the next one is made by a later processing of the connection, one attempt
 * per step. So the call itself makes at most the first attempt and returns
 * at once, whatever `attempts` is. A response longer than the capacity
 * fails its attempt. On success MCTP_RecvReq (when set) gets a non-empty
 * response first, then done gets status 0.
 *
 * @param eid      target MCTP endpoint ID
 * @param reqData  request payload, reqLen bytes (may be null when reqLen is
 *                 0); copied, so the buffer may be reused at once
 * @param reqLen   request length, at most MPCI_MAX_PAYLOAD
 * @param capacity largest response accepted; above MPCI_MAX_PAYLOAD it is
 *                 MPCI_MAX_PAYLOAD
 * @param attempts largest number of attempts; 0 makes one
 * @param done     called once, when the connection is processed
 * @param context  handed to done unchanged
 * @return MPCI_OK (0) when the send is under way: done will run exactly
 *         once. MPCI_SEND_FAILED (6), and done never runs, when reqLen
 *         exceeds MPCI_MAX_PAYLOAD, done is null, no registration has opened
 *         a connection, a registration is replacing the connection (a send
 *         from a done callback that a registration runs), the connection
 *         is closed where the host processes it itself (docs/host-rules.md:
 *         nothing would complete the send), or memory ran out.
 *
 * Any number of sends may be in flight, to the same or other endpoints, on
 * either bus: at most MPCI_MAX_ASYNC_CALLS of them have a call on the bus at
 * once; the others wait in the library, in the order they were started, and
 * go out as calls end (a send waiting there makes no attempt yet, so the
 * call returns without one). A registration first completes every send in
 * flight with status 6 (inside mpci_register, before it releases the
 * connection). At exit, sends still in flight are dropped without their
 * callbacks.
 */
MPCI_EXPORT int mpci_send_msg_async(
    uint8_t eid, const uint8_t* reqData, uint32_t reqLen, uint32_t capacity,
    uint32_t attempts, SendDoneCallback done, void* context);

/**
 * Has an sd-event loop dispatch the library's connection, this one and the
 * ones later registrations open, through an event source of the library's.
 * @param event the loop, or NULL for the calling thread's default loop
 *              (sd_event_default); the library keeps a reference to it
 * @return 0, also when no registration has opened a connection yet, or when
 *         the host attached the connection to a loop itself (then that loop
 *         dispatches it); a negative errno when the loop cannot be had or
 *         the source cannot be made on it.
 *
 * The library is on one loop at a time: a second call moves it to the new
 * loop, so a host whose loop thread ended (or was cancelled) carries on
 * with another. sd-event is not thread-safe: call this while neither the
 * loop the library is on nor the new one runs on another thread (from the
 * thread that runs them, or before they run).
 */
MPCI_EXPORT int mpci_attach_event(sd_event* event);

/**
 * The descriptor to poll before processing: the library's own, not the
 * connection's socket, readable whenever the connection needs processing
 * (see "Sends that do not block"). The same descriptor for the life of the
 * library; the host must not close it or read from it.
 * @return the descriptor; -ENOTCONN before the first registration, -ECHILD
 *         in a child forked after the descriptor was made (sd-bus refuses
 *         the parent's connection there too), another negative errno when
 *         it cannot be made.
 */
MPCI_EXPORT int mpci_get_fd(void);

/** The poll(2) events to wait for on mpci_get_fd(): POLLIN; the errors of
 * mpci_get_fd. */
MPCI_EXPORT int mpci_get_events(void);

/**
 * When mpci_process must run at the latest, as sd_bus_get_timeout gives it:
 * an absolute CLOCK_MONOTONIC time in microseconds, 0 for "at once" and
 * UINT64_MAX for "only when the descriptor is ready".
 * @return 1 when *usec holds a time, 0 when it is UINT64_MAX, a negative
 *         errno (-EINVAL for a null usec, -ENOTCONN before the first
 *         registration).
 */
MPCI_EXPORT int mpci_get_timeout(uint64_t* usec);

/**
 * Processes the connection once, as sd_bus_process does: runs at most one
 * completion, or sends one waiting attempt (the next attempt of a send whose
 * last one failed at once, or a send that waited for room on the bus).
 * @return a positive value when it did something (call it again), 0 when
 *         there was nothing to do (wait for the descriptor or the timeout),
 *         a negative errno (-ENOTCONN before the first registration or on a
 *         closed connection, -EBUSY from inside a callback the connection
 *         is running).
 */
MPCI_EXPORT int mpci_process(void);

/*
 * Watching the controllers (since 1.2.0); docs/host-rules.md tells how
 * bursts are coalesced and, for a service read through the object mapper,
 * how the mapper's lag is waited out.
 *
 * After a registration, mpci_watch follows the MCTP daemon and the SMBIOS
 * service (endpoints removed and added again, controllers plugged or pulled,
 * either service leaving or coming back), discovers again as the
 * registration did, writes eidList and reports what changed, once per burst.
 *  - Only those two services' InterfacesAdded/Removed and PropertiesChanged
 *    in the subtrees discovery reads, and their NameOwnerChanged, wake it.
 *  - A burst ends after settleMs of quiet, and at most 10 x settleMs after
 *    its first change; a change during a re-discovery starts a new burst.
 *  - Re-discovery (since 1.3.0) reads each service with one
 *    org.freedesktop.DBus.ObjectManager.GetManagedObjects (the MCTP
 *    daemon's at /xyz/openbmc_project/mctp, the SMBIOS service's at
 *    /xyz/openbmc_project/inventory, both in flight at once) and builds the
 *    table from them by the registration's rules, with its vendor ID: the
 *    same records in the same order. It prints discovery's lines where they
 *    apply (an unsupported device ID, controllers left out), none for a
 *    property an object lacks. A service whose read fails is read as the
 *    registration reads it, through the object mapper and Get, with one
 *    line: "[mpci_watch] GetManagedObjects of <service> failed, reading it
 *    property by property: <error>"; when the error says it has no object
 *    manager (UnknownMethod, UnknownObject, UnknownInterface, or a reply of
 *    another shape), for as long as the connection lasts. It never blocks:
 *    it and the report run only while the connection is processed (the
 *    loop, mpci_process, or the host's own sd_bus_process; the timeouts
 *    include its deadlines), on that thread, under the library's lock.
 *  - It never prints mpci_register's lines, never calls ctrlFound, and
 *    leaves MCTP_RecvReq, the connection and sends in flight alone. One that
 *    fails leaves eidList as it was and reports nothing; the next change
 *    tries again.
 *  - Only for a service read through the mapper: objects the object
 *    mapper does not list yet are waited for; past the bound it prints
 *    "[mpci_watch] the object mapper did not list <path>" on standard
 *    error, and looks again 10, 20, 40 and 80 settle times later.
 *  - A registration drops a pending burst and a re-discovery under way (no
 *    callback); the watch goes on on the new connection. At exit it ends
 *    without callbacks.
 */

#define MPCI_CONTROLLER_ADDED 1
#define MPCI_CONTROLLER_REMOVED 2
#define MPCI_CONTROLLER_MOVED 3

/** One change of the controllers: 8 bytes, natural alignment. */
typedef struct MpciControllerChange
{
    uint8_t change;      /**< MPCI_CONTROLLER_ADDED, _REMOVED or _MOVED */
    uint8_t eid;         /**< its EID now; REMOVED: the EID it had */
    uint8_t previousEid; /**< MOVED: the EID it had; otherwise equal to eid */
    uint8_t bus;         /**< PCIe location, from the endpoint's PCIDevice */
    uint8_t device;
    uint8_t function;
    uint16_t deviceId; /**< PCI device ID */
} MpciControllerChange;

MPCI_STATIC_ASSERT(sizeof(MpciControllerChange) == 8,
                   "MpciControllerChange is 8 bytes");
MPCI_STATIC_ASSERT(offsetof(MpciControllerChange, deviceId) == 6,
                   "MpciControllerChange.deviceId");

/**
 * A report of the watch: runs only when at least one controller changed,
 * when the connection is processed (see above), right after eidList was
 * written. A controller is its PCIe location plus device ID: the same one
 * with another EID is MOVED, one gone is REMOVED (also when its service
 * stayed off the bus for longer than the settle time), a new one ADDED;
 * compared with the last table the library wrote (a registration's, the
 * last report's, or prepareEidList's for the watched vendor), two alike
 * pairing up in table order.
 * @param context     the pointer given to mpci_watch
 * @param changes     REMOVED in the previous table's order, then MOVED and
 *                    ADDED in the new table's order; valid during the call
 * @param changeCount number of changes, at least 1
 * @param count       number of records in the new table, 0 to 5
 * @param table       eidList itself
 * The callback may call into the library (send, unwatch, register, watch).
 */
typedef void (*ControllersChangedCallback)(
    void* context, const MpciControllerChange* changes, uint32_t changeCount,
    uint8_t count, EidEntry* table);

/**
 * Watches the controllers of the last registration's vendor ID.
 * @param settleMs how long the services must stay quiet before the library
 *                 discovers again, in milliseconds; 0 means 1000
 * @param changed  called with each report
 * @param context  handed to changed unchanged
 * @return 0 once the bus routes the watched signals to the connection (a
 *         change from then on is seen); a second call replaces the
 *         callback, context and settle time. -EINVAL for a null changed
 *         (checked first), -ENOTCONN before the first registration, another
 *         negative errno when the bus refuses the match rules.
 * A registration that found nothing can be watched too: the report tells
 * when controllers appear.
 */
MPCI_EXPORT int mpci_watch(uint32_t settleMs,
                           ControllersChangedCallback changed, void* context);

/**
 * Ends the watch: a pending burst and a re-discovery under way are dropped,
 * no callback comes any more, and the bus no longer sends the watched
 * signals to the connection.
 * @return 0, also when nothing is watched.
 */
MPCI_EXPORT int mpci_unwatch(void);

/*
 * Exchanges with typed results (since 1.3.0).
 *
 * mpci_exchange and mpci_exchange_async make the sends' method call with a
 * wait for the endpoint and a pause between attempts of the caller's
 * choosing, and end with 0 or a negative errno value that names what ended
 * the exchange (the last attempt's kind):
 *
 *   0             a response of 1 to capacity bytes
 *   -EINVAL       a null exchange, response, responseLen or done; size below
 *                 sizeof(MpciExchange); requestLen above MPCI_MAX_PAYLOAD;
 *                 a null request with a non-zero requestLen. Checked first:
 *                 nothing is sent.
 *   -ENOTCONN     no registration has opened a connection yet, or the
 *                 connection is closed
 *   -ESRCH        the MCTP daemon is not on the bus
 *   -EHOSTUNREACH the daemon failed the call well before the wait ended (an
 *                 unknown EID, bandwidth reserved for another EID): its
 *                 error came in less than half of waitMs
 *   -ETIMEDOUT    the endpoint did not answer within the wait (the daemon's
 *                 error after at least half of waitMs), or the bus call's
 *                 own timeout
 *   -EMSGSIZE     the response is longer than the capacity
 *   -ENODATA      the response is empty
 *   -EBADMSG      the reply is not one byte array
 *   -ECANCELED    a registration replaced the connection while the exchange
 *                 was in flight (mpci_exchange_async only)
 *   -EINTR        a signal cut the wait for a reply short where the library
 *                 could not go on waiting (mpci_exchange only; the host's
 *                 rules, Signals): the request may still be answered
 *   -ENOMEM       memory ran out
 *   -EIO          any other error reply
 *
 * -ESRCH, -EHOSTUNREACH, -ETIMEDOUT, -ENODATA and -EIO are tried again, up
 * to `attempts`, each further attempt after retryDelayMs; the others end the
 * exchange at once. Neither call prints a line nor calls MCTP_RecvReq, and
 * the library keeps no pointer of the caller's once the call returns.
 */

/**
 * How much longer than the exchange's waitMs each attempt's bus call may
 * take, in milliseconds: the call's own timeout is waitMs plus this, so the
 * daemon's answer decides, whatever SYSTEMD_BUS_TIMEOUT says.
 */
#define MPCI_EXCHANGE_CALL_MARGIN_MS 5000u

/**
 * One exchange: natural alignment, 28 bytes where pointers are 32 bits
 * wide, 32 where they are 64.
 */
typedef struct MpciExchange
{
    uint32_t size;          /**< sizeof(MpciExchange), so that the record can
                                 grow; a smaller value is -EINVAL */
    uint8_t eid;            /**< target endpoint */
    uint8_t reserved[3];    /**< 0 */
    const uint8_t* request; /**< requestLen bytes; may be null when
                                 requestLen is 0 */
    uint32_t requestLen;    /**< at most MPCI_MAX_PAYLOAD */
    uint32_t capacity;      /**< room for the response; above
                                 MPCI_MAX_PAYLOAD counts as MPCI_MAX_PAYLOAD */
    uint32_t attempts;      /**< largest number of attempts; 0 makes one */
    uint16_t waitMs;        /**< how long the daemon waits for the endpoint,
                                 per attempt; 0: MPCI_RESPONSE_TIMEOUT_MS */
    uint16_t retryDelayMs;  /**< pause before each further attempt */
} MpciExchange;

MPCI_STATIC_ASSERT(offsetof(MpciExchange, eid) == 4, "MpciExchange.eid");
MPCI_STATIC_ASSERT(offsetof(MpciExchange, request) == MPCI_PTR_ALIGNED(8),
                   "MpciExchange.request");
MPCI_STATIC_ASSERT(offsetof(MpciExchange, requestLen) ==
                       MPCI_PTR_ALIGNED(8) + sizeof(void*),
                   "MpciExchange.requestLen");
MPCI_STATIC_ASSERT(offsetof(MpciExchange, waitMs) ==
                       MPCI_PTR_ALIGNED(8) + sizeof(void*) + 12,
                   "MpciExchange.waitMs");
MPCI_STATIC_ASSERT(sizeof(MpciExchange) ==
                       MPCI_PTR_ALIGNED(MPCI_PTR_ALIGNED(8) + sizeof(void*) +
                                        16),
                   "MpciExchange's size");

/**
 * The end of an asynchronous exchange; runs exactly once for every
 * mpci_exchange_async that returned 0, with the dispatch of
 * mpci_send_msg_async's done.
 * @param context      the caller's pointer, as given to mpci_exchange_async
 * @param eid          the endpoint the request went to
 * @param result       0 or a negative errno value (see above)
 * @param response     the response, responseLen bytes, valid only during
 *                     the callback; null when responseLen is 0
 * @param responseLen  the response length; 0 on failure
 * @param attemptsMade how many attempts' calls went out on the bus
 */
typedef void (*ExchangeDoneCallback)(
    void* context, uint8_t eid, int result, const uint8_t* response,
    uint32_t responseLen, uint32_t attemptsMade);

/**
 * One exchange, blocking: the attempts, and the pauses between them, run on
 * the caller's thread.
 * @param exchange the request; read during the call only
 * @param response room for exchange->capacity bytes, written with the
 *                 response only
 * @param responseLen out: the response's length; 0 after a failure
 * @return 0 or a negative errno value (see above).
 *
 * The library's lock is held during each attempt and let go during the
 * pause before the next one, so that other threads' calls go through
 * meanwhile (called from inside one of the library's callbacks, the lock
 * stays that call's). A signal does not cut the pause short.
 */
MPCI_EXPORT int mpci_exchange(const MpciExchange* exchange, uint8_t* response,
                              uint32_t* responseLen);

/**
 * Starts one exchange; its end comes to done, when the connection is
 * processed, as for mpci_send_msg_async: the same dispatch (the loop,
 * mpci_process, the host's own processing), the same bound on calls on the
 * bus (MPCI_MAX_ASYNC_CALLS, shared with the sends), the same order. The
 * pause before a further attempt is a deadline that mpci_get_timeout shows;
 * nothing blocks the host meanwhile.
 * @param exchange the request; copied, so it and its request bytes may be
 *                 reused at once
 * @param done     called once
 * @param context  handed to done unchanged
 * @return 0 when the exchange is under way (done will run exactly once);
 *         -EINVAL (see above), -ENOTCONN before the first registration,
 *         while a registration replaces the connection, or where the host
 *         processes a closed connection itself, -ENOMEM; done never runs
 *         then.
 */
MPCI_EXPORT int mpci_exchange_async(const MpciExchange* exchange,
                                    ExchangeDoneCallback done, void* context);

#ifdef __cplusplus
} /* extern "C" */
#endif

/*
 * Exported data. In C++ these keep C++ linkage; their symbols are the plain
 * names all the same.
 */

/** The endpoint table, written by discovery only; the library never reads
 * it back. Only the first `count` records (as ctrlFound got it) are from the
 * last registration; later ones may hold an earlier registration's data. */
extern MPCI_EXPORT EidEntry eidList[MPCI_EID_TABLE_SIZE];

/** The receive callback of the last registration that found a controller. */
extern MPCI_EXPORT RecvReqCallback MCTP_RecvReq;

#ifdef __cplusplus

/** A property value: alternative 0 for D-Bus `s`, 1 for `y`. */
using PropertyValue = std::variant<std::string, uint8_t>;

/** Supported controller models: PCI device ID to model name. */
extern MPCI_EXPORT const std::map<int, std::string> vtqxDeviceId;

#ifdef MPCI_HAVE_SDBUSPLUS
/** The library's D-Bus connection, empty until the first registration,
 * replaced by each registration and released when the library unloads. */
extern MPCI_EXPORT std::unique_ptr<sdbusplus::bus_t> bus;
#endif

/**
 * Reads one property through org.freedesktop.DBus.Properties.Get.
 * @return the string (`s`) or byte (`y`) value; the empty string for any
 *         other type and for a failed call or read, which also prints
 *         "Failed to get property from <path>: <error>" on standard error.
 * @throws sdbusplus::exception::SdBusError when the request cannot be built
 *         (a malformed service name or object path).
 */
MPCI_EXPORT PropertyValue getProperty(
    const std::string& service, const std::string& path,
    const std::string& interface, const std::string& property);

/**
 * Asks the object mapper for the paths below subtree that implement
 * interface, in the mapper's order.
 * @return the paths; on failure those read so far, after
 *         "Error getting managed objects: <error>" on standard error.
 */
MPCI_EXPORT std::vector<std::string> getDedicatedPaths(
    const std::string& subtree, const std::string& interface);

/**
 * Discovers the controllers of vendorId and writes them into eidList from
 * record 0. The watch (mpci_watch) takes the table as its comparison base
 * when vendorId is the last registration's; for another vendor it keeps
 * its vendor and base, and its next report writes eidList again.
 * @return the number of records written, 0 to 5.
 * @throws std::bad_variant_access for a property of the wrong kind,
 *         std::invalid_argument / std::out_of_range ("stoi") for a number
 *         that does not parse or fit, and SdBusError when a property request
 *         cannot be built. Records written before the error stay.
 */
MPCI_EXPORT uint8_t prepareEidList(uint16_t vendorId);

/**
 * One SendReceiveMctpMessagePayload exchange.
 * @return 0 with the response in cmd->respData and its length in
 *         cmd->respLen; -1 when the call failed ("D-Bus method call failed:
 *         <error>" on standard error) or the response is longer than
 *         cmd->respLen (silent). The record is unchanged after a failure.
 */
MPCI_EXPORT int VTQ_sendPCIeCmd(VTQPCIeCmd* cmd);

#endif /* __cplusplus */

/*
 * Controllers that speak first (since 1.3.0). A controller reports events
 * and sends requests of its own; the MCTP daemon broadcasts each message
 * that no SendReceiveMctpMessagePayload waits for as a signal. After a
 * registration, mpci_listen delivers those of the registration's vendor:
 *  - Only vendor-defined PCI messages (type 0x7E) of at least 3 bytes whose
 *    first byte is that type, whose vendor ID (bytes 1 and 2, most
 *    significant first) is the registration's vendor ID and whose tag is
 *    0 to 7, signalled by the current owner of the MCTP daemon's name.
 *    Everything else is dropped without a line. A message from an EID that
 *    is not in eidList is delivered too.
 *  - Callbacks run as the sends' completions and the watch's reports do:
 *    only while the connection is processed (the loop, mpci_process), on
 *    that thread, under the library's lock, in the order the bus delivered
 *    the signals; never inside mpci_listen or a blocking call. A message
 *    that arrives while a blocking call waits makes the descriptor readable.
 *  - A registration moves the listening to its new connection and the
 *    filter to its vendor; mpci_unregister leaves it. At exit it ends
 *    without callbacks.
 * docs/design.md tells why RegisterVdpciResponder is not used.
 */

#ifdef __cplusplus
extern "C"
{
#endif

/**
 * One message a controller sent on its own. Natural alignment: 12 bytes
 * where pointers are 32 bits, 16 where they are 64.
 */
typedef struct MpciMessage
{
    uint8_t eid;         /**< the endpoint that sent it */
    uint8_t tag;         /**< its MCTP message tag, 0 to 7 */
    uint8_t tagOwner;    /**< 1: a request of the controller's (answer it with
                              mpci_respond and this tag); 0: a response that no
                              send waits for */
    uint8_t entry;       /**< index of the eidList record with this EID when it
                              is delivered, 0xFF when none */
    uint32_t len;        /**< payload length, at least 3 */
    const uint8_t* data; /**< the payload from its type byte (0x7E); valid
                              only during the callback */
} MpciMessage;

MPCI_STATIC_ASSERT(offsetof(MpciMessage, len) == 4, "MpciMessage.len");
MPCI_STATIC_ASSERT(offsetof(MpciMessage, data) == 8, "MpciMessage.data");
MPCI_STATIC_ASSERT(sizeof(MpciMessage) == MPCI_PTR_ALIGNED(8) + sizeof(void*),
                   "MpciMessage size");

/**
 * A message of the registration's vendor, when the connection is processed.
 * @param context the pointer given to mpci_listen
 * @param message the message; it and its data are valid during the call
 * The callback may call into the library (answer, send, unlisten,
 * register).
 */
typedef void (*MessageReceivedCallback)(void* context,
                                        const MpciMessage* message);

/**
 * Delivers the controllers' own messages to `received`, or replaces the
 * callback and context of the listening under way.
 * @return 0 once the bus routes the signal to the connection: a message
 *         the daemon signals afterwards is delivered; -EINVAL for a null
 *         callback (checked first), -ENOTCONN before the first
 *         registration, another negative errno when the bus refuses the
 *         match rules.
 */
MPCI_EXPORT int mpci_listen(MessageReceivedCallback received, void* context);

/**
 * Ends the listening: once it returns no MessageReceivedCallback runs, not
 * even for signals already read, and the bus no longer sends the signal to
 * the connection.
 * @return 0, also when nothing listens.
 */
MPCI_EXPORT int mpci_unlisten(void);

/**
 * Answers a controller's request: SendMctpMessagePayload(eid, tag, false,
 * data) once, waiting for the daemon's answer.
 * @param eid  the endpoint whose request is answered (MpciMessage.eid)
 * @param tag  the request's tag (MpciMessage.tag), 0 to 7
 * @param data the answer's payload from its type byte, len bytes; the
 *             library keeps no pointer after the call
 * @param len  1 to MPCI_MAX_PAYLOAD
 * @return MPCI_OK (0) when the daemon queued the answer; -EINVAL for a tag
 *         above 7, a len of 0 or above MPCI_MAX_PAYLOAD, or a null data
 *         (checked first, nothing sent); -ENOTCONN before the first
 *         registration; MPCI_SEND_FAILED (6) otherwise (an error reply, a
 *         reply of another type, a non-zero answer, the daemon absent), with
 *         "[mpci_respond] EID <eid> tag <tag>: <what the daemon answered>"
 *         on standard error.
 */
MPCI_EXPORT int mpci_respond(uint8_t eid, uint8_t tag, const uint8_t* data,
                             uint32_t len);

#ifdef __cplusplus
} /* extern "C" */
#endif
