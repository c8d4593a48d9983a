/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The layouts and signatures consumers are compiled against, written out as
 * plain numbers and types: a change to mpci.h that moves a field, resizes a
 * record or alters a signature fails the build of this file, in C and C++.
 */
#pragma once

#include <mpci.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#include <type_traits>
// The message must be a string literal in both languages, which is why ABI_FIELD builds its texts
// by stringizing.
#define ABI_ASSERT(cond, msg) static_assert(cond, msg)
#define ABI_ALIGNOF(type) alignof(type)
// The expressions passed are casts or addresses, so decltype yields the plain type; a
// parenthesised variable would yield a reference and never match. The commas of a function
// pointer's parameters sit inside parentheses and do not split the macro's arguments.
#define ABI_SAME_TYPE(expr, type) std::is_same_v<decltype(expr), type>
#else
#define ABI_ASSERT(cond, msg) _Static_assert(cond, msg)
#define ABI_ALIGNOF(type) _Alignof(type)
// A _Generic association takes a type name, which cannot be parenthesised.
// NOLINTNEXTLINE(bugprone-macro-parentheses)
#define ABI_SAME_TYPE(expr, type) _Generic((expr), type:1, default:0)
#endif

// The null pointer is never followed, since sizeof does not evaluate its operand. Stringized
// arguments are not expanded first, so a failure on respLen names ABI_CMD_RESP_LEN and not its
// number. The parentheses around offset let sums be passed.
#define ABI_FIELD(type, field, offset, size)                                   \
    ABI_ASSERT(offsetof(type, field) == (offset),                              \
               #type "." #field " at offset " #offset);                        \
    ABI_ASSERT(sizeof(((type*)0)->field) == (size),                            \
               #type "." #field " is " #size " bytes")

/* Packed, 22 bytes, the same on every target. */
ABI_FIELD(EidEntry, eid, 0, 1);
// Each offset from here on is the previous offset plus the previous size (1 + 3 = 4, 4 + 4 = 8,
// and so on), so the record has no gap.
ABI_FIELD(EidEntry, reserved1, 1, 3);
ABI_FIELD(EidEntry, fixedBytes, 4, 4);
ABI_FIELD(EidEntry, reserved2, 8, 4);
ABI_FIELD(EidEntry, deviceId, 12, 2);
// 14 is no multiple of 4: with natural alignment a 32-bit field would move to 16 and the record
// would grow to 24 bytes.
ABI_FIELD(EidEntry, vendorId, 14, 4);
ABI_FIELD(EidEntry, reserved3, 18, 4);
ABI_ASSERT(sizeof(EidEntry) == 22, "EidEntry is 22 bytes");
// Alignment 1 also lets records follow each other directly in an array, record i starting at byte
// 22 * i.
ABI_ASSERT(ABI_ALIGNOF(EidEntry) == 1, "EidEntry is packed");
ABI_ASSERT(sizeof(eidList) == 110, "eidList holds 5 records, 110 bytes");

/* Natural alignment: the pointers move the later fields. */
#if UINTPTR_MAX == 0xFFFFFFFFu
#define ABI_CMD_RESP_LEN 12
// With 4-byte pointers reqData ends at 12 and respLen at 14; two bytes of padding bring respData
// to 16. methodParam ends at 22, rounded up to 24 for the alignment of 4.
#define ABI_CMD_RESP_DATA 16
#define ABI_CMD_METHOD_PARAM 20
#define ABI_CMD_SIZE 24
#define ABI_CMD_ALIGN 4
#elif UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
#define ABI_CMD_RESP_LEN 16
// With 8-byte pointers reqData ends at 16 and respLen at 18; six bytes of padding bring respData
// to 24. methodParam ends at 34, rounded up to 40 for the alignment of 8.
#define ABI_CMD_RESP_DATA 24
#define ABI_CMD_METHOD_PARAM 32
#define ABI_CMD_SIZE 40
#define ABI_CMD_ALIGN 8
#else
#error "no VTQPCIeCmd layout known for this pointer width"
#endif

ABI_FIELD(VTQPCIeCmd, reservedA, 0, 1);
ABI_FIELD(VTQPCIeCmd, eid, 1, 1);
ABI_FIELD(VTQPCIeCmd, reservedB, 2, 2);
ABI_FIELD(VTQPCIeCmd, reservedC, 4, 1);
// Byte 5 is padding: reservedC ends at 5 and a 16-bit field needs an even offset.
ABI_FIELD(VTQPCIeCmd, reqLen, 6, 2);
// 8 is a multiple of both pointer sizes, so the layouts for the two widths part only after this
// field.
ABI_FIELD(VTQPCIeCmd, reqData, 8, sizeof(void*));
ABI_FIELD(VTQPCIeCmd, respLen, ABI_CMD_RESP_LEN, 2);
ABI_FIELD(VTQPCIeCmd, respData, ABI_CMD_RESP_DATA, sizeof(void*));
ABI_FIELD(VTQPCIeCmd, methodParam, ABI_CMD_METHOD_PARAM, 2);
// The field checks cannot see padding at the end; the size does, and with it the distance between
// records in an array.
ABI_ASSERT(sizeof(VTQPCIeCmd) == ABI_CMD_SIZE, "VTQPCIeCmd size");
ABI_ASSERT(ABI_ALIGNOF(VTQPCIeCmd) == ABI_CMD_ALIGN, "VTQPCIeCmd alignment");

/* Values and signatures of the C interface. */
ABI_ASSERT(MPCI_OK == 0 && MPCI_NO_CTRL == 1 && MPCI_SEND_FAILED == 6,
           "status codes");
ABI_ASSERT(MPCI_EID_TABLE_SIZE == 5, "table size");
// Casting 0 gives an expression of the callback's type without needing a function of that type.
ABI_ASSERT(ABI_SAME_TYPE((CtrlFoundCallback)0, int (*)(uint8_t, EidEntry*)),
           "CtrlFoundCallback");
ABI_ASSERT(ABI_SAME_TYPE((RecvReqCallback)0,
                         int (*)(uint8_t, uint8_t*, uint32_t, uint32_t,
                                 uint32_t)),
           "RecvReqCallback");
ABI_ASSERT(ABI_SAME_TYPE(&mpci_register,
                         int (*)(uint16_t, uint32_t, CtrlFoundCallback,
                                 RecvReqCallback)),
           "mpci_register");
ABI_ASSERT(ABI_SAME_TYPE(&mpci_unregister, int (*)(void)), "mpci_unregister");
ABI_ASSERT(ABI_SAME_TYPE(&mpci_send_msg,
                         int (*)(uint8_t, const uint8_t*, uint32_t, uint8_t*,
                                 uint32_t*, uint32_t)),
           "mpci_send_msg");
// MCTP_RecvReq is a variable holding a callback, not a function, so its address is a pointer to
// the callback type.
ABI_ASSERT(ABI_SAME_TYPE(&MCTP_RecvReq, RecvReqCallback*), "MCTP_RecvReq");

/* The asynchronous send and its dispatch (1.1.0). */
ABI_ASSERT(ABI_SAME_TYPE((SendDoneCallback)0,
                         void (*)(void*, uint8_t, int, uint8_t*, uint32_t)),
           "SendDoneCallback");
ABI_ASSERT(ABI_SAME_TYPE(&mpci_send_msg_async,
                         int (*)(uint8_t, const uint8_t*, uint32_t, uint32_t,
                                 uint32_t, SendDoneCallback, void*)),
           "mpci_send_msg_async");
ABI_ASSERT(ABI_SAME_TYPE(&mpci_attach_event, int (*)(sd_event*)),
           "mpci_attach_event");
ABI_ASSERT(ABI_SAME_TYPE(&mpci_get_fd, int (*)(void)), "mpci_get_fd");
ABI_ASSERT(ABI_SAME_TYPE(&mpci_get_events, int (*)(void)), "mpci_get_events");
ABI_ASSERT(ABI_SAME_TYPE(&mpci_get_timeout, int (*)(uint64_t*)),
           "mpci_get_timeout");
ABI_ASSERT(ABI_SAME_TYPE(&mpci_process, int (*)(void)), "mpci_process");

/* The controllers' watch (1.2). */
ABI_FIELD(MpciControllerChange, change, 0, 1);
ABI_FIELD(MpciControllerChange, eid, 1, 1);
ABI_FIELD(MpciControllerChange, previousEid, 2, 1);
ABI_FIELD(MpciControllerChange, bus, 3, 1);
ABI_FIELD(MpciControllerChange, device, 4, 1);
ABI_FIELD(MpciControllerChange, function, 5, 1);
// Six single bytes come before it, so the 16-bit field is aligned at 6 without padding.
ABI_FIELD(MpciControllerChange, deviceId, 6, 2);
ABI_ASSERT(sizeof(MpciControllerChange) == 8,
           "MpciControllerChange is 8 bytes");
// The widest field, deviceId, sets the alignment to 2; packing the record would keep each offset
// and the size but fail here.
ABI_ASSERT(ABI_ALIGNOF(MpciControllerChange) == 2,
           "MpciControllerChange has natural alignment");
// The kinds start at 1, so a zeroed record names none of them.
ABI_ASSERT(MPCI_CONTROLLER_ADDED == 1 && MPCI_CONTROLLER_REMOVED == 2 &&
               MPCI_CONTROLLER_MOVED == 3,
           "change kinds");
ABI_ASSERT(ABI_SAME_TYPE((ControllersChangedCallback)0,
                         void (*)(void*, const MpciControllerChange*, uint32_t,
                                  uint8_t, EidEntry*)),
           "ControllersChangedCallback");
ABI_ASSERT(ABI_SAME_TYPE(&mpci_watch,
                         int (*)(uint32_t, ControllersChangedCallback, void*)),
           "mpci_watch");
ABI_ASSERT(ABI_SAME_TYPE(&mpci_unwatch, int (*)(void)), "mpci_unwatch");

/* The exchanges with typed results (1.3). */
#if UINTPTR_MAX == 0xFFFFFFFFu
#define ABI_EXCHANGE_REQUEST_LEN 12
// 32-bit: the request pointer ends at 12, three 4-byte fields reach 24 and two 2-byte fields reach
// 28, a multiple of 4 already.
#define ABI_EXCHANGE_SIZE 28
#define ABI_EXCHANGE_ALIGN 4
#else
// Only 64-bit targets get here, as the #error above stops any other width. The pointer ends at 16,
// and the same fields reach 32.
#define ABI_EXCHANGE_REQUEST_LEN 16
#define ABI_EXCHANGE_SIZE 32
#define ABI_EXCHANGE_ALIGN 8
#endif
ABI_FIELD(MpciExchange, size, 0, 4);
ABI_FIELD(MpciExchange, eid, 4, 1);
// These three bytes fill the gap between eid and the pointer at 8, which would otherwise be
// unnamed padding.
ABI_FIELD(MpciExchange, reserved, 5, 3);
ABI_FIELD(MpciExchange, request, 8, sizeof(void*));
ABI_FIELD(MpciExchange, requestLen, ABI_EXCHANGE_REQUEST_LEN, 4);
// The fields after the pointer keep their distances on both widths, so they are given relative to
// requestLen.
ABI_FIELD(MpciExchange, capacity, ABI_EXCHANGE_REQUEST_LEN + 4, 4);
ABI_FIELD(MpciExchange, attempts, ABI_EXCHANGE_REQUEST_LEN + 8, 4);
ABI_FIELD(MpciExchange, waitMs, ABI_EXCHANGE_REQUEST_LEN + 12, 2);
ABI_FIELD(MpciExchange, retryDelayMs, ABI_EXCHANGE_REQUEST_LEN + 14, 2);
ABI_ASSERT(sizeof(MpciExchange) == ABI_EXCHANGE_SIZE, "MpciExchange size");
ABI_ASSERT(ABI_ALIGNOF(MpciExchange) == ABI_EXCHANGE_ALIGN,
           "MpciExchange alignment");
ABI_ASSERT(MPCI_EXCHANGE_CALL_MARGIN_MS == 5000u, "exchange call margin");
// The response is const here but not in SendDoneCallback; the comparison covers such qualifiers,
// so the two types cannot be swapped unnoticed.
ABI_ASSERT(ABI_SAME_TYPE((ExchangeDoneCallback)0,
                         void (*)(void*, uint8_t, int, const uint8_t*, uint32_t,
                                  uint32_t)),
           "ExchangeDoneCallback");
ABI_ASSERT(ABI_SAME_TYPE(&mpci_exchange,
                         int (*)(const MpciExchange*, uint8_t*, uint32_t*)),
           "mpci_exchange");
ABI_ASSERT(ABI_SAME_TYPE(&mpci_exchange_async,
                         int (*)(const MpciExchange*, ExchangeDoneCallback,
                                 void*)),
           "mpci_exchange_async");
/* The controllers' own messages (1.3). */
#if UINTPTR_MAX == 0xFFFFFFFFu
#define ABI_MESSAGE_SIZE 12
#define ABI_MESSAGE_ALIGN 4
#else
// The pointer comes last, so the width changes only the size and alignment: 8 + 8 = 16 here, 8 + 4
// = 12 on 32-bit targets.
#define ABI_MESSAGE_SIZE 16
#define ABI_MESSAGE_ALIGN 8
#endif
ABI_FIELD(MpciMessage, eid, 0, 1);
ABI_FIELD(MpciMessage, tag, 1, 1);
ABI_FIELD(MpciMessage, tagOwner, 2, 1);
ABI_FIELD(MpciMessage, entry, 3, 1);
// Four single bytes precede len, which puts it at 4 with no padding.
ABI_FIELD(MpciMessage, len, 4, 4);
ABI_FIELD(MpciMessage, data, 8, sizeof(void*));
ABI_ASSERT(sizeof(MpciMessage) == ABI_MESSAGE_SIZE, "MpciMessage size");
ABI_ASSERT(ABI_ALIGNOF(MpciMessage) == ABI_MESSAGE_ALIGN,
           "MpciMessage has natural alignment");
ABI_ASSERT(ABI_SAME_TYPE((MessageReceivedCallback)0,
                         void (*)(void*, const MpciMessage*)),
           "MessageReceivedCallback");
ABI_ASSERT(ABI_SAME_TYPE(&mpci_listen, int (*)(MessageReceivedCallback, void*)),
           "mpci_listen");
ABI_ASSERT(ABI_SAME_TYPE(&mpci_unlisten, int (*)(void)), "mpci_unlisten");
ABI_ASSERT(ABI_SAME_TYPE(&mpci_respond,
                         int (*)(uint8_t, uint8_t, const uint8_t*, uint32_t)),
           "mpci_respond");
