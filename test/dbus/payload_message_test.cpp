// SPDX-License-Identifier: Apache-2.0
// How both sends judge the reply of a payload exchange. The replies are
// real sd-bus messages, built on a connection that never reaches a bus:
// nothing is sent.
#include "dbus/payload_message.hpp"

#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mpci
{
namespace
{

using ::testing::ElementsAreArray;
using ::testing::StartsWith;

// An sd-bus connection on one end of a socket pair, started so that it
// makes messages; the other end never answers.
class OfflineConnection
{
  public:
    OfflineConnection()
    {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0 ||
            sd_bus_new(&conn) < 0 || sd_bus_set_fd(conn, fds[0], fds[0]) < 0)
        {
            return;
        }
        fds[0] = -1; // the connection's now
        started = sd_bus_start(conn) >= 0;
    }
    ~OfflineConnection()
    {
        sd_bus_close_unref(conn);
        for (const int fd : fds)
        {
            if (fd >= 0)
            {
                close(fd);
            }
        }
    }
    OfflineConnection(const OfflineConnection&) = delete;
    OfflineConnection& operator=(const OfflineConnection&) = delete;

    // A sealed method return to a payload call, its body appended by
    // `body`; nullptr if sd-bus refuses one of the steps.
    sd_bus_message* reply(const std::function<int(sd_bus_message*)>& body)
    {
        sd_bus_message* call = nullptr;
        sd_bus_message* ret = nullptr;
        const bool made =
            sd_bus_message_new_method_call(
                conn, &call, "xyz.openbmc_project.MCTP_PCIe",
                "/xyz/openbmc_project/mctp", "xyz.openbmc_project.MCTP.Base",
                "SendReceiveMctpMessagePayload") >= 0 &&
            sd_bus_message_seal(call, ++cookie, 0) >= 0 &&
            sd_bus_message_new_method_return(call, &ret) >= 0 &&
            body(ret) >= 0 && sd_bus_message_seal(ret, ++cookie, 0) >= 0;
        sd_bus_message_unref(call);
        if (!made)
        {
            sd_bus_message_unref(ret);
            return nullptr;
        }
        return ret;
    }

    bool started = false;

  private:
    int fds[2] = {-1, -1};
    sd_bus* conn = nullptr;
    uint64_t cookie = 0;
};

std::function<int(sd_bus_message*)> bytes(const std::vector<uint8_t>& payload)
{
    return [payload](sd_bus_message* m) {
        return sd_bus_message_append_array(m, 'y', payload.data(),
                                           payload.size());
    };
}

struct ReplyCase
{
    const char* name;
    std::function<int(sd_bus_message*)> body;
    uint16_t capacity;
    // What the judgement holds: a failure, or the response and its fit.
    bool fails;
    std::vector<uint8_t> response;
    bool fits;
};

void PrintTo(const ReplyCase& c, std::ostream* os)
{
    *os << c.name;
}

class ReplyJudgement : public ::testing::TestWithParam<ReplyCase>
{};

TEST_P(ReplyJudgement, ReadsTheResponseOrNamesTheFailingStep)
{
    const auto& c = GetParam();
    OfflineConnection conn;
    ASSERT_TRUE(conn.started);
    sd_bus_message* reply = conn.reply(c.body);
    ASSERT_NE(reply, nullptr);

    const PayloadReply judged = judgeReply(reply, c.capacity);
    if (c.fails)
    {
        ASSERT_TRUE(judged.failure.has_value());
        EXPECT_THAT(judged.failure->error.what(),
                    StartsWith("sd_bus_message_read_array: "));
        EXPECT_EQ(judged.failure->error.get_errno(), ENXIO);
        EXPECT_FALSE(judged.failure->mayStillBeAnswered);
    }
    else
    {
        EXPECT_FALSE(judged.failure.has_value());
        const std::vector<uint8_t> read(judged.response.begin(),
                                        judged.response.end());
        EXPECT_THAT(read, ElementsAreArray(c.response));
        EXPECT_EQ(judged.fits, c.fits);
    }
    sd_bus_message_unref(reply);

    // The same reply as a value or a failure of its own kind: a response
    // that does not fit is not taken for a reply of the wrong shape.
    reply = conn.reply(c.body);
    ASSERT_NE(reply, nullptr);
    const auto outcome = responseOf(reply, c.capacity);
    if (c.fails || !c.fits)
    {
        ASSERT_FALSE(outcome.succeeded());
        EXPECT_EQ(outcome.failure().kind,
                  c.fails ? CallFailure::Kind::wrongShape
                          : CallFailure::Kind::tooLong);
        EXPECT_FALSE(outcome.failure().mayStillBeAnswered);
    }
    else
    {
        ASSERT_TRUE(outcome.succeeded());
        const std::vector<uint8_t> read(outcome.value().begin(),
                                        outcome.value().end());
        EXPECT_THAT(read, ElementsAreArray(c.response));
    }
    sd_bus_message_unref(reply);
}

std::vector<uint8_t> counting(size_t n)
{
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i)
    {
        out[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyJudgement,
    ::testing::Values(
        ReplyCase{"Response",
                  bytes({0x7f, 0x01, 0x80}),
                  16,
                  false,
                  {0x7f, 0x01, 0x80},
                  true},
        ReplyCase{"EmptyResponse", bytes({}), 0, false, {}, true},
        ReplyCase{"ExactlyTheCapacity", bytes(counting(64)), 64, false,
                  counting(64), true},
        ReplyCase{"OneByteOverTheCapacity", bytes(counting(65)), 64, false,
                  counting(65), false},
        ReplyCase{"LongestResponse", bytes(counting(MPCI_MAX_PAYLOAD)),
                  static_cast<uint16_t>(MPCI_MAX_PAYLOAD), false,
                  counting(MPCI_MAX_PAYLOAD), true},
        ReplyCase{"FurtherArgumentsAreIgnored",
                  [](sd_bus_message* m) {
    const uint8_t b[] = {9, 8};
    const int r = sd_bus_message_append_array(m, 'y', b, sizeof(b));
    return r < 0 ? r : sd_bus_message_append(m, "su", "more", 7U);
                  },
                  2,
                  false,
                  {9, 8},
                  true},
        // No argument is no array of bytes either.
        ReplyCase{"NoArguments",
                  [](sd_bus_message*) { return 0; },
                  4,
                  true,
                  {},
                  false},
        ReplyCase{"StringInstead",
                  [](sd_bus_message* m) {
    return sd_bus_message_append(m, "s", "response");
                  },
                  64,
                  true,
                  {},
                  false},
    ReplyCase{"ArrayOfAnotherType",
              [](sd_bus_message* m) {
    return sd_bus_message_append(m, "au", 2, 1U, 2U);
              },
              64,
              true,
              {},
              false},
    ReplyCase{"ByteNotInAnArray",
              [](sd_bus_message* m) {
    return sd_bus_message_append(m, "y", uint8_t{1});
              },
              64,
              true,
              {},
              false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace mpci
