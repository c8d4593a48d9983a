/* SPDX-License-Identifier: Apache-2.0 */
/*
 * mpci: MCTP over PCIe for storage controllers, through the BMC's D-Bus
 * services.
 *
 * A consumer registers with a PCI vendor ID. The library lists the MCTP
 * daemon's PCIe endpoints and the SMBIOS board inventory through the object
 * mapper, keeps the devices of that vendor whose device ID is a supported
 * controller model and which sit at an endpoint's PCIe location, writes them
 * into eidList and hands the table to the consumer's callback. The consumer
 * then sends request payloads to the reported endpoint IDs with
 * mpci_send_msg.
 *
 * The host's rules follow; docs/reliability.md gives the reasons for each
 * and the tests that show them.
 *
 * Threads: the library starts none. Every function but mpci_send_msg_async
 * blocks in its D-Bus calls on the caller's thread, and the callbacks run
 * inside the call that triggers them, on that thread (a SendDoneCallback
 * inside the processing of the connection). Every exported function may be
 * called from any thread at any time: they take one recursive library-wide
 * lock, so calls run one after the other, each whole, and a callback may
 * call into the library again. The lock goes first come, first served: a
 * thread waiting for it waits as long as the calls ahead of it, at most one
 * of each other thread (up to the D-Bus call timeout per call). eidList,
 * MCTP_RecvReq and bus are written only under that lock: read eidList from
 * ctrlFound, or after mpci_register returned and before the next one
 * starts; do not touch bus while another thread may be inside the library.
 * This holds while one thread dispatches the connection through
 * mpci_attach_event or mpci_process; mpci_attach_event itself is not called
 * while the loops it names run on another thread. It does not hold where
 * the host processes the connection outside the library (sd_bus_attach_event,
 * sdbusplus's attach_event or asio connection, its own sd_bus_process):
 * such a host makes every call into the library on that thread. Its own
 * processing does all the library's deferred work (the completions and
 * later attempts of asynchronous sends, the watch's settle and bound
 * deadlines and its re-discovery): while the host neither calls
 * mpci_get_fd, mpci_get_events, mpci_get_timeout or mpci_process nor has
 * the library's event source on a loop (mpci_attach_event, or a loop the
 * connection was attached to when a send or mpci_watch was made), work
 * that is due is due in sd-bus's own timeout, which sd_bus_get_timeout
 * reports and sd_bus_process serves, one step at a time: the library keeps
 * it there with a method call the connection sends to itself (path
 * /org/mpci/alarm, interface org.mpci.Alarm, member Ring) and holds
 * unanswered until its time. The bus must let the connection call itself;
 * where its policy refuses that, the work waits for mpci_process or the
 * library's event source. Such a host's filters see that call and its
 * answer. Once that connection is closed (the bus went away), nothing can
 * process it any more: the sends still waiting complete with status 6 as
 * the calls' own verdicts are processed, and mpci_send_msg_async refuses
 * new ones (MPCI_SEND_FAILED).
 *
 * Cancellation (deferred): a thread cancelled inside the library ends as
 * cancelled once the D-Bus call it waits in is over (its reply, an error,
 * or the call timeout), or where it writes one of the library's lines. The
 * unwind releases the call's messages and the lock; the library stays
 * usable. A cancel that acts while mpci_send_msg_async writes the lines of
 * a first attempt that failed at once drops that send: done never runs. A
 * thread dispatching the connection is cancelled once sd-bus returned
 * (mpci_process), or at its first cancellation point after the library's
 * event source returned to the loop. An exception a C++ receive callback
 * throws stays in the library: the send still succeeds.
 *
 * The connection and its thread: a registration takes the calling thread's
 * default connection (sd_bus_default). When that thread ends while the
 * library holds the connection, the library keeps it, and sends and
 * queries from other threads go on on it until a registration replaces it;
 * the library closes it then but never frees it. A host registers from a
 * thread that lives as long as it uses the library (main, or one worker)
 * and does not free an ended thread's connection itself. The same holds
 * for the default loop mpci_attach_event(NULL) takes (sd_event_default),
 * and a default loop of another thread than the caller or main is kept from
 * the start.
 *
 * Signals: a signal handler that runs while a call waits does not end the
 * call, and a request is never sent twice. Where an event loop is attached
 * to the connection, while asynchronous sends are in flight, or while
 * deferred work waits in sd-bus's own timeout (see Threads), that attempt
 * fails instead with "D-Bus method call failed: sd_bus_call:
 * System.Error.EINTR: Interrupted system call", and mpci_send_msg makes no
 * further attempt.
 *
 * Shared connection: the library never dispatches the host's handlers
 * (filters, matches, objects) inside a call and never drops a message the
 * host may wait for; it takes out of the read queue only late replies to
 * its own calls. A host that makes asynchronous calls of its own on the
 * thread's default connection attaches it to an event loop.
 *
 * Diagnostics are single lines on standard output ("[mpci_register] No ctrl
 * found!", "Failed VTQ_sendPCIeCmd"; printf, buffered as the host buffers
 * stdout) and on standard error (D-Bus failures, unsupported device IDs;
 * std::cerr, each line flushed). A line that cannot be written is dropped:
 * no exception leaves the library for it and no call ends early. std::cerr
 * keeps the host's exception mask, format flags and error state.
 *
 * Bus: the library uses sd-bus's default connection of the calling thread
 * (sd_bus_default), which for a system service is the system bus. To reach
 * another bus, such as a simulator's, set DBUS_STARTER_BUS_TYPE=system and
 * DBUS_SYSTEM_BUS_ADDRESS=<address> before the thread's first sd-bus call.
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
 * Sends that do not block (since 1.1.0).
 *
 * mpci_send_msg_async starts a send and returns at once; its done callback
 * runs later, when the library's connection is processed. There are two ways
 * to have it processed, and a host uses one of them:
 *
 *  - An sd-event loop: mpci_attach_event(event) (NULL: the calling thread's
 *    default loop) puts an event source of the library's on the loop, which
 *    processes the connection under the library's lock, and the loop
 *    dispatches the completions. The library does not use
 *    sd_bus_attach_event, whose sources would process the connection
 *    without the lock, so sd_bus_get_event() gives NULL for it. The loop is
 *    remembered: the connections later registrations open are dispatched by
 *    it too. A connection the host attached to a loop itself (see Threads)
 *    is left to that loop.
 *
 *  - Any other loop (boost::asio, glib, poll): watch mpci_get_fd() for the
 *    poll(2) events mpci_get_events() names, wake up no later than
 *    mpci_get_timeout() says, and then call mpci_process() until it returns
 *    0, as with sd-bus's own contract (sd_bus_get_fd, sd_bus_get_events,
 *    sd_bus_get_timeout, sd_bus_process). The descriptor is not the
 *    connection's socket but one of the library's (an epoll descriptor, as
 *    sd-event's own is): another thread's call can read the replies the
 *    host waits for off the socket, or bring an earlier timeout, while the
 *    host already waits, and the socket would not show it. The library's
 *    descriptor becomes readable whenever the connection needs processing:
 *    the socket is ready, messages wait in sd-bus's read queue, a failed
 *    send waits for its completion, or sd-bus's next timeout has passed. A
 *    wait another thread's call overtook thus still ends at once. The
 *    descriptor stays the same for the life of the library, across
 *    registrations; asking again does no harm.
 *
 * Completions come in the order the replies arrive, on the thread that
 * processes the connection, under the library's lock (so a callback may call
 * into the library, a registration included). Nothing ever runs a done
 * callback inside mpci_send_msg_async or inside a blocking mpci_send_msg.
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
 *         is closed where the host processes it itself (see Threads:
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
 * Watching the controllers (since 1.2.0).
 *
 * After a registration, mpci_watch has the library follow the MCTP daemon
 * and the SMBIOS service: endpoints removed and added again (a host power
 * cycle or PCIe reset, often with other EIDs), controllers plugged in or
 * pulled, either service leaving the bus or coming back. The library then
 * discovers the controllers again, as the registration did, writes eidList
 * and tells the consumer what changed, in one report per burst of changes.
 *
 * What wakes the watch: from those two services only, InterfacesAdded and
 * InterfacesRemoved of objects in the subtrees discovery lists,
 * PropertiesChanged of the interfaces discovery reads on objects at or
 * below those subtrees, and NameOwnerChanged of either service. Nothing
 * else on the bus does (other services and subtrees, an endpoint's other
 * interfaces, the object mapper's own changes, signals with arguments of
 * other types).
 *
 * Coalescing: a change starts the settle time, each further change
 * restarts it, and the re-discovery starts no later than 10 x the settle
 * time after the burst's first change. A change during a re-discovery
 * starts a new burst, and another re-discovery follows.
 *
 * Re-discovery makes the registration's D-Bus calls, in the same order,
 * with the registration's vendor ID and the same lines on standard error,
 * but asynchronously: it never blocks the host. It runs, and the callback
 * comes, only while the connection is processed (an attached sd-event loop
 * or mpci_process, which also serve the settle deadlines: mpci_get_timeout
 * and the descriptor include them; or the host's own sd_bus_process, whose
 * sd_bus_get_timeout then includes them, see Threads), on that thread,
 * under the library's
 * lock, as the completions of asynchronous sends do. It never prints
 * mpci_register's own lines, never calls ctrlFound, and leaves MCTP_RecvReq,
 * the connection and the sends in flight alone. One that fails (a property
 * of the wrong kind, a number that does not parse, whatever makes a
 * registration's discovery fail) leaves eidList as it was and reports
 * nothing; the next change tries again.
 *
 * The object mapper learns of new objects from the same signals, so for a
 * moment after InterfacesAdded it does not list them yet (nor stops listing
 * removed ones). The library remembers, per burst, the objects the services
 * announced with the interfaces discovery asks the mapper for; a
 * re-discovery whose mapper answers miss one of them (or still list a
 * removed one) is dropped, without a report, and made again a settle time
 * later. After a few tries, or past 10 x the settle time from the burst's
 * first change, it takes what the mapper says and prints
 * "[mpci_watch] the object mapper did not list <path>" on standard error;
 * the same objects are then looked for again 10, 20, 40 and 80 settle
 * times later (or with the next change), so the report comes once the
 * mapper lists them.
 * A service that comes back on the bus announces no objects: the mapper
 * reads it first (introspects it) and lists its objects only then, which
 * it says with its IntrospectionComplete signal (interface
 * xyz.openbmc_project.ObjectMapper.Private, the service's name as the
 * argument). A burst in which a watched service came back waits for that
 * signal before its re-discovery, at most until 10 x the settle time from
 * the burst's first change. The signal alone starts a re-discovery only
 * when one went ahead without it, so the controllers are reported back
 * once the mapper lists them.
 *
 * A registration abandons a re-discovery under way (no callback) and drops
 * a pending burst; the watch goes on on the new connection, against the new
 * registration's table. At exit the watch ends without callbacks.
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
