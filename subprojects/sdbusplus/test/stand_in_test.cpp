// SPDX-License-Identifier: Apache-2.0
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <sdbusplus/bus.hpp>
#include <sdbusplus/exception.hpp>
#include <sdbusplus/message.hpp>
#include <sdbusplus/test/sdbus_mock.hpp>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace
{

using sdbusplus::SdBusMock;
using sdbusplus::exception::SdBusError;
using ::testing::_;
using ::testing::AnyNumber;
using ::testing::DoAll;
using ::testing::Field;
using ::testing::IsNull;
using ::testing::NiceMock;
using ::testing::Pointee;
using ::testing::Return;
using ::testing::ReturnArg;
using ::testing::SetArgPointee;
using ::testing::StrEq;
using ::testing::StrictMock;

using PropertyValue = std::variant<std::string, uint8_t>;

// Calls address the service by its connection's unique name, so it needs no well-known name, just
// this path and interface.
constexpr auto echoPath = "/org/example/echo";
constexpr auto echoInterface = "org.example.Echo";

// A connection of its own to the bus at address, as a bus client.
sd_bus* openConnection(const std::string& address)
{
    sd_bus* b = nullptr;
    // The order matters: being a bus client has to be settled before the start, since it makes
    // sd-bus say Hello to the daemon and so receive a unique name.
    if (sd_bus_new(&b) < 0 || sd_bus_set_address(b, address.c_str()) < 0 ||
        sd_bus_set_bus_client(b, 1) < 0 || sd_bus_start(b) < 0)
    {
        // Also right when sd_bus_new itself failed: b is then still null, which sd_bus_unref
        // accepts.
        sd_bus_unref(b);
        throw std::runtime_error("cannot connect to " + address);
    }
    // The caller owns this one reference and must release it or give it to a bus_t that adopts it.
    return b;
}

// dbus-daemon on a socket in a directory of its own. It prints its address
// once it listens, so reading that line is the wait for it.
class PrivateDaemon
{
  public:
    // Returns once the daemon's address is known and throws when no address arrives.
    PrivateDaemon()
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "sdbusplus-XXXXXX")
                .string();
        // mkdtemp writes the final name over the X characters in place, hence the mutable string.
        if (mkdtemp(pattern.data()) == nullptr)
        {
            throw std::runtime_error("mkdtemp failed");
        }
        dir = pattern;
        const auto config = dir / "bus.conf";
        // The stream is a temporary, so the file is written and closed when this statement ends,
        // before the daemon is started to read it. The policy has to allow sending, receiving and
        // owning names, or the daemon would turn the tests' calls away.
        std::ofstream(config)
            << "<busconfig><type>session</type><listen>unix:path="
            << (dir / "bus").string()
            << "</listen><policy context=\"default\">"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow eavesdrop=\"true\"/><allow own=\"*\"/>"
               "</policy></busconfig>\n";

        int out[2];
        if (pipe(out) != 0)
        {
            throw std::runtime_error("pipe failed");
        }
        const std::string configArg = "--config-file=" + config.string();
        // Taken before the fork so that the child can compare. If the parent dies before prctl
        // takes effect, no signal will ever come, but getppid() then differs from this value and
        // the child leaves by itself.
        const pid_t parent = getpid();
        pid = fork();
        if (pid == 0)
        {
            // The daemon must not outlive a test run that crashes: it would
            // hold the runner's output open.
            if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent)
            {
                // _exit rather than exit: the child must not run the test process's exit handlers
                // or flush its copy of the output buffers.
                _exit(127);
            }
            // --print-address writes to standard output, which from here on is the pipe the parent
            // reads.
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            // --nofork keeps the daemon in this very process, so the pid from fork() is the one
            // that stop() must signal and wait for.
            execlp("dbus-daemon", "dbus-daemon", configArg.c_str(), "--nofork",
                   "--print-address", nullptr);
            // Reached only if dbus-daemon could not be run. The exit closes the pipe's last write
            // end, and the parent sees the end of input with no address.
            _exit(127);
        }
        // Must come before the read loop: with a write end still open here, a child that died
        // early would leave read() blocked instead of at the end of input.
        close(out[1]);
        if (pid > 0)
        {
            char c = 0;
            while (read(out[0], &c, 1) == 1 && c != '\n')
            {
                addr += c;
            }
        }
        close(out[0]);
        // Covers a failed fork, a failed exec and a daemon that quit before printing. The
        // destructor does not run for a constructor that throws, so stop() is called by hand.
        if (addr.empty())
        {
            stop();
            throw std::runtime_error("dbus-daemon did not start");
        }
    }

    PrivateDaemon(const PrivateDaemon&) = delete;
    PrivateDaemon& operator=(const PrivateDaemon&) = delete;

    ~PrivateDaemon()
    {
        stop();
    }

    const std::string& address() const
    {
        return addr;
    }

  private:
    // Ends the daemon before removing the directory that holds its socket and configuration.
    void stop()
    {
        // Also keeps out the -1 of a failed fork, since kill(-1, ...) would signal every process
        // this user may signal.
        if (pid > 0)
        {
            kill(pid, SIGTERM);
            // Reaps the child, so no zombie stays behind and the daemon is gone before its files
            // are.
            waitpid(pid, nullptr, 0);
            pid = 0;
        }
        // The overload with an error code does not throw for a file that cannot be removed, which
        // matters because the destructor comes through here.
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    std::filesystem::path dir;
    pid_t pid = 0;
    std::string addr;
};

// A service on its own connection and thread, at echoPath:
//   Echo(...)    -> the same arguments;
//   Wrap(x, ...) -> x inside a variant, then the other arguments as they are;
//   Quit()       -> stops serving.
class EchoService
{
  public:
    // Starts the thread last, when the object is registered and the name is stored. From then on
    // the connection belongs to the worker until it is joined.
    explicit EchoService(const std::string& address) :
        conn(openConnection(address))
    {
        const char* unique = nullptr;
        // With no slot asked for, the registration lasts as long as the connection. Asking for the
        // unique name also waits until the daemon has assigned one.
        if (sd_bus_add_object(conn, nullptr, echoPath, handle, this) < 0 ||
            sd_bus_get_unique_name(conn, &unique) < 0)
        {
            // The destructor will not run after this throw, so the connection is released here.
            sd_bus_flush_close_unref(conn);
            throw std::runtime_error("cannot serve " + std::string(echoPath));
        }
        uniqueName = unique;
        worker = std::thread([this] { serve(); });
    }

    EchoService(const EchoService&) = delete;
    EchoService& operator=(const EchoService&) = delete;

    // Waits for serve() to return, which takes a Quit call or a connection failure. Without
    // either, join() blocks for good, so Quit has to be sent first.
    ~EchoService()
    {
        worker.join();
        sd_bus_flush_close_unref(conn);
    }

    const std::string& name() const
    {
        return uniqueName;
    }

  private:
    // Handles messages until quit is set or the connection fails. A positive result from
    // sd_bus_process means there may be more to do, so the loop waits only after a 0.
    void serve()
    {
        while (!quit)
        {
            int r = sd_bus_process(conn, nullptr);
            if (r == 0)
            {
                // UINT64_MAX sets no limit of its own, so an idle service sleeps until something
                // arrives.
                r = sd_bus_wait(conn, UINT64_MAX);
            }
            if (r < 0)
            {
                break;
            }
        }
        // The reply to Quit may still be queued when the loop ends; flushing it lets the caller's
        // blocking call return.
        sd_bus_flush(conn);
    }

    // Moves the first argument of call into a variant in reply and leaves the read position just
    // behind it, where handle() continues with the rest.
    static int wrapFirst(sd_bus_message* reply, sd_bus_message* call)
    {
        char type = 0;
        const char* contents = nullptr;
        int r = sd_bus_message_peek_type(call, &type, &contents);
        // A result of 0 means the call has no arguments, so there is nothing to wrap and it is
        // refused with EINVAL.
        if (r <= 0)
        {
            return r < 0 ? r : -EINVAL;
        }
        // For an array, contents holds only the element type, so the "a" is put back: type 'a'
        // with contents "y" gives "ay". A basic type such as 's' is its own signature.
        const std::string signature = type == SD_BUS_TYPE_ARRAY
                                          ? std::string("a") + contents
                                          : std::string(1, type);
        r = sd_bus_message_open_container(reply, 'v', signature.c_str());
        if (r >= 0)
        {
            // false copies one complete value; true would pull the remaining arguments into the
            // variant too.
            r = sd_bus_message_copy(reply, call, false);
        }
        return r < 0 ? r : sd_bus_message_close_container(reply);
    }

    // Follows sd-bus's handler convention: 0 leaves the message to others, 1 marks it as handled,
    // and a negative errno makes sd-bus answer the caller with an error.
    static int handle(sd_bus_message* call, void* userdata, sd_bus_error*)
    {
        if (!sd_bus_message_is_method_call(call, echoInterface, nullptr))
        {
            return 0;
        }
        const std::string_view member = sd_bus_message_get_member(call);
        sd_bus_message* reply = nullptr;
        int r = sd_bus_message_new_method_return(call, &reply);
        if (r >= 0 && member == "Wrap")
        {
            r = wrapFirst(reply, call);
        }
        if (r >= 0 && member == "Quit")
        {
            // Copies no arguments but still falls through to the send below, so the caller gets an
            // empty reply.
            static_cast<EchoService*>(userdata)->quit = true;
        }
        else if (r >= 0)
        {
            // true copies whatever is still unread: the whole argument list for a plain echo, or
            // what follows the first argument after wrapFirst(). The member is not checked for
            // "Echo", so other names echo as well.
            r = sd_bus_message_copy(reply, call, true);
        }
        if (r >= 0)
        {
            // With a null bus, the reply goes out on the connection that the message was made for.
            r = sd_bus_send(nullptr, reply, nullptr);
        }
        // Drops this function's reference only; a reply still in the send queue is kept by the
        // connection. A null reply, from a failed creation, is accepted.
        sd_bus_message_unref(reply);
        return r < 0 ? r : 1;
    }

    sd_bus* conn;
    std::string uniqueName;
    // A plain bool is enough: handle() sets it from inside sd_bus_process, on the same thread that
    // serve() tests it on.
    bool quit = false;
    std::thread worker;
};

// A client connection of its own, closed when released.
sdbusplus::bus_t connect(const std::string& address)
{
    // The std::false_type argument selects the constructor that adopts the reference from
    // openConnection() instead of adding one.
    sdbusplus::bus_t bus(openConnection(address), std::false_type{});
    bus.set_should_close(true);
    return bus;
}

// Runs tests against a real daemon. One daemon and one echo service serve the whole suite, while
// each test gets a client connection of its own, so a reply left unread in one test cannot reach
// the next.
class RealBus : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        // The daemon comes first because the service connects to its address while being
        // constructed.
        daemon = std::make_unique<PrivateDaemon>();
        service = std::make_unique<EchoService>(daemon->address());
    }

    static void TearDownTestSuite()
    {
        // Null if the set-up threw before the service existed; then there is no worker to stop.
        if (service)
        {
            auto bus = connect(daemon->address());
            auto quit = bus.new_method_call(service->name().c_str(), echoPath,
                                            echoInterface, "Quit");
            // Without this call, service.reset() below would wait for ever in join().
            bus.call(quit);
        }
        service.reset();
        // Last, so that the service can still flush and close its connection against a running
        // daemon.
        daemon.reset();
    }

    sdbusplus::message_t request(const char* member)
    {
        return bus.new_method_call(service->name().c_str(), echoPath,
                                   echoInterface, member);
    }

    // Sends value as the sole argument and returns what comes back, so a test can compare the two
    // after a full trip through the message code in both directions.
    template <typename T>
    T echo(const T& value)
    {
        auto m = request("Echo");
        m.append(value);
        auto reply = bus.call(m);
        T back{};
        reply.read(back);
        return back;
    }

    static inline std::unique_ptr<PrivateDaemon> daemon;
    static inline std::unique_ptr<EchoService> service;
    // gtest constructs the fixture anew for each test, after SetUpTestSuite, so the daemon is
    // there to connect to.
    sdbusplus::bus_t bus = connect(daemon->address());
};

TEST_F(RealBus, ByteArraysRoundTrip)
{
    std::vector<uint8_t> largest(65535);
    for (size_t i = 0; i < largest.size(); ++i)
    {
        // Since 31 is odd, any 256 neighbouring elements hold all 256 byte values: index 0 gives
        // 7, index 8 gives 255, index 9 wraps to 30. Shifted or cut data would therefore show up.
        largest[i] = static_cast<uint8_t>(i * 31 + 7);
    }
    // The zero bytes check that the length comes from the array and not from a terminator.
    const std::vector<std::vector<uint8_t>> cases = {
        {}, {0x00}, {0x7e, 0x00, 0xff}, largest};
    for (const auto& sent : cases)
    {
        SCOPED_TRACE(sent.size());
        EXPECT_EQ(echo(sent), sent);
    }
}

TEST_F(RealBus, StringArraysRoundTrip)
{
    // An empty array and an array of one empty string must stay distinct.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {""},
        {"/xyz/openbmc_project/mctp/device/8", "", "with space"},
    };
    for (const auto& sent : cases)
    {
        SCOPED_TRACE(sent.size());
        EXPECT_EQ(echo(sent), sent);
    }
}

TEST_F(RealBus, ArgumentsKeepTheirTypesAndOrder)
{
    const std::vector<uint8_t> payload{0x7e, 0x01};
    const std::vector<std::string> interfaces{"org.example.A", "org.example.B"};
    auto m = request("Echo");
    // Arrays stand between scalars of different sizes, so a container left open or a wrong
    // alignment would spoil the values after it. 65535 and -2 would show a narrowing or a lost
    // sign.
    m.append(uint8_t{8}, payload, uint16_t{65535}, std::string("/xyz"),
             int32_t{-2}, interfaces, "literal");
    auto reply = bus.call(m);

    uint8_t eid = 0;
    std::vector<uint8_t> payloadBack;
    uint16_t timeout = 0;
    std::string path;
    int32_t depth = 0;
    std::vector<std::string> interfacesBack;
    std::string literal;
    reply.read(eid, payloadBack, timeout, path, depth, interfacesBack, literal);
    EXPECT_EQ(eid, 8);
    EXPECT_EQ(payloadBack, payload);
    EXPECT_EQ(timeout, 65535);
    EXPECT_EQ(path, "/xyz");
    EXPECT_EQ(depth, -2);
    EXPECT_EQ(interfacesBack, interfaces);
    EXPECT_EQ(literal, "literal");
}

TEST_F(RealBus, VariantReadsTheMatchingAlternativeOrDefault)
{
    struct Case
    {
        const char* label;
        std::function<void(sdbusplus::message_t&)> wrapped;
        // An empty initializer here means the variant's first alternative, an empty string, which
        // is what a read without a match has to yield.
        PropertyValue expected;
    };
    const Case cases[] = {
        {"s", [](auto& m) { m.append("0x1000"); }, std::string("0x1000")},
        {"y", [](auto& m) { m.append(uint8_t{3}); }, uint8_t{3}},
        {"i matches nothing", [](auto& m) { m.append(int32_t{3}); }, {}},
        {"ay matches nothing",
         [](auto& m) { m.append(std::vector<uint8_t>{3}); },
         {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        auto m = request("Wrap");
        // Writes the value that the service will wrap: uint8_t{3} goes out as a plain "y" and
        // returns as a variant holding "y".
        c.wrapped(m);
        m.append("after");
        auto reply = bus.call(m);

        // Starts as neither expected result, so a read that left the target untouched would fail
        // in every case.
        PropertyValue value{uint8_t{99}};
        std::string after;
        reply.read(value, after);
        EXPECT_EQ(value, c.expected);
        // The variant was consumed whole, matched or not.
        EXPECT_EQ(after, "after");
    }
}

TEST_F(RealBus, CopiedReplyOutlivesTheOriginal)
{
    auto m = request("Echo");
    m.append("kept");
    std::optional<sdbusplus::message_t> original(bus.call(m));
    sdbusplus::message_t copied(*original);
    // Begins as a handle on the request, so the assignment below has to replace a message it
    // already holds.
    sdbusplus::message_t assigned = m;
    assigned = *original;
    // Drops the first handle before anything is read, leaving the two copies to keep the reply
    // alive.
    original.reset();

    std::string value;
    assigned.read(value);
    EXPECT_EQ(value, "kept");
    // The same pointer shows that copying shares one message rather than duplicating it. They
    // share its read position as well.
    EXPECT_EQ(assigned.get(), copied.get());
}

TEST_F(RealBus, SharedConnectionOutlivesEitherBusObject)
{
    std::optional<sdbusplus::bus_t> first;
    first.emplace(openConnection(daemon->address()), std::false_type{});
    // This constructor takes a reference of its own through the interface, where the one above
    // adopted the caller's.
    sdbusplus::bus_t second(first->get(), &sdbusplus::sdbus_impl);
    // first was not told to close the connection, so this gives back one reference and second
    // keeps the connection open.
    first.reset();

    auto m = second.new_method_call(service->name().c_str(), echoPath,
                                    echoInterface, "Echo");
    m.append("still connected");
    auto reply = second.call(m);
    std::string value;
    reply.read(value);
    EXPECT_EQ(value, "still connected");
}

TEST_F(RealBus, ErrorReplyNamesItself)
{
    // Nobody owns this name, and the daemon's configuration lists no service files to start it
    // from, so the daemon itself answers with an error.
    auto m = bus.new_method_call("org.example.Missing", "/org/example",
                                 "org.example.Missing", "Call");
    try
    {
        bus.call(m);
        ADD_FAILURE() << "the call succeeded";
    }
    catch (const SdBusError& e)
    {
        EXPECT_STREQ(e.what(),
                     "sd_bus_call: org.freedesktop.DBus.Error.ServiceUnknown: "
                     "The name org.example.Missing was not provided by any "
                     ".service files");
        EXPECT_STREQ(e.name(), "org.freedesktop.DBus.Error.ServiceUnknown");
        EXPECT_STREQ(e.description(), "The name org.example.Missing was not "
                                      "provided by any .service files");
        // The errno is sd-bus's translation of the D-Bus error name, not something the daemon
        // sent.
        EXPECT_EQ(e.get_errno(), EHOSTUNREACH);
    }
}

TEST_F(RealBus, RefusedRequestCarriesErrno)
{
    try
    {
        // The trailing slash makes the path invalid, so sd-bus refuses to build the message and
        // nothing reaches the daemon.
        bus.new_method_call("org.example.Echo", "/org/example/", echoInterface,
                            "Echo");
        ADD_FAILURE() << "sd-bus built a call to an invalid path";
    }
    catch (const SdBusError& e)
    {
        EXPECT_STREQ(
            e.what(),
            "sd_bus_message_new_method_call: "
            "org.freedesktop.DBus.Error.InvalidArgs: Invalid argument");
        EXPECT_EQ(e.get_errno(), EINVAL);
    }
}

// Errno 0 leaves the sd_bus_error unset: the text is then the bare prefix, and name() and
// description() give empty strings rather than null.
TEST(SdBusError, FromErrno)
{
    struct Case
    {
        int error;
        const char* what;
        const char* name;
        const char* description;
    };
    const Case cases[] = {
        {ENOTCONN,
         "step: System.Error.ENOTCONN: Transport endpoint is not connected",
         "System.Error.ENOTCONN", "Transport endpoint is not connected"},
        // sd-bus gives a standard D-Bus name to the errno values that have one.
        {EINVAL,
         "step: org.freedesktop.DBus.Error.InvalidArgs: Invalid argument",
         "org.freedesktop.DBus.Error.InvalidArgs", "Invalid argument"},
        {0, "step", "", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.error);
        const SdBusError e(c.error, "step");
        EXPECT_STREQ(e.what(), c.what);
        EXPECT_STREQ(e.name(), c.name);
        EXPECT_STREQ(e.description(), c.description);
        EXPECT_EQ(e.get_errno(), c.error);
    }
}

TEST(SdBusError, TakesOverAnError)
{
    struct Case
    {
        const char* name;
        const char* message;
        const char* what;
        int error;
    };
    // The second case has no message, so the text ends after the name. Its name has no errno
    // mapped to it, so sd-bus falls back to EIO.
    const Case cases[] = {
        {"org.freedesktop.DBus.Error.IOError", "no response",
         "step: org.freedesktop.DBus.Error.IOError: no response", EIO},
        {"org.example.Error.Unmapped", nullptr,
         "step: org.example.Error.Unmapped", EIO},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        sd_bus_error source{};
        sd_bus_error_set(&source, c.name, c.message);
        const SdBusError e(&source, "step");
        EXPECT_STREQ(e.what(), c.what);
        EXPECT_EQ(e.get_errno(), c.error);
        // The exception took the strings and emptied the source, so the test has nothing left to
        // free.
        EXPECT_FALSE(sd_bus_error_is_set(&source));
    }
}

TEST(SdBusError, MovesFreeEachErrorOnce)
{
    StrictMock<SdBusMock> mock;
    auto realFree = [](sd_bus_error* e) { sd_bus_error_free(e); };
    // Objects that were moved from still free their emptied error, so nameless frees may come in
    // any number. gmock tries the newest expectation first, so the two named ones below are
    // matched before this one.
    EXPECT_CALL(
        mock, sd_bus_error_free(Pointee(Field(&sd_bus_error::name, IsNull()))))
        .Times(AnyNumber());
    EXPECT_CALL(mock, sd_bus_error_free(Pointee(Field(
                          &sd_bus_error::name, StrEq("org.example.First")))))
        .WillOnce(realFree);
    EXPECT_CALL(mock, sd_bus_error_free(Pointee(Field(
                          &sd_bus_error::name, StrEq("org.example.Second")))))
        .WillOnce(realFree);

    sd_bus_error first{};
    sd_bus_error second{};
    sd_bus_error_set(&first, "org.example.First", "one");
    sd_bus_error_set(&second, "org.example.Second", "two");
    SdBusError a(&first, "a", &mock);
    SdBusError b(std::move(a));
    SdBusError c(&second, "c", &mock);
    // Frees "Second", which c held, and takes "First" from b. "First" is then freed once, when c
    // is destroyed; a and b have only empty errors left.
    c = std::move(b);
    EXPECT_STREQ(c.what(), "a: org.example.First: one");
}

// Stands for a connection; the mock never looks behind it.
alignas(8) char fakeConnection;
sd_bus* const fakeBus = reinterpret_cast<sd_bus*>(&fakeConnection);

// One reference passes from first through moved to assigned, whose destruction releases it.
// StrictMock fails the test on any further call, so neither a move nor the bus without a
// connection may add or drop a reference.
TEST(MockedBus, ReleasesEachReferenceOnceTheWayItWasTold)
{
    for (const bool shouldClose : {false, true})
    {
        SCOPED_TRACE(shouldClose);
        StrictMock<SdBusMock> mock;
        EXPECT_CALL(mock, sd_bus_ref(fakeBus)).WillOnce(ReturnArg<0>());
        // The constructor asks for the unique name, so a mocked bus with a connection needs an
        // answer here.
        EXPECT_CALL(mock, sd_bus_get_unique_name(fakeBus, _))
            .WillOnce(DoAll(SetArgPointee<1>(":1.7"), Return(0)));
        if (shouldClose)
        {
            EXPECT_CALL(mock, sd_bus_flush_close_unref(fakeBus))
                .WillOnce(Return(nullptr));
        }
        else
        {
            EXPECT_CALL(mock, sd_bus_unref(fakeBus)).WillOnce(Return(nullptr));
        }

        sdbusplus::bus_t first(fakeBus, &mock);
        // Set on first, but the release comes from assigned, so the flag has to travel with both
        // moves.
        first.set_should_close(shouldClose);
        sdbusplus::bus_t moved(std::move(first));
        auto assigned = sdbusplus::get_mocked_new(&mock);
        assigned = std::move(moved);
        EXPECT_EQ(assigned.get(), fakeBus);
    }
}

TEST(MockedBus, UnreadableNameStillReleasesTheReference)
{
    StrictMock<SdBusMock> mock;
    EXPECT_CALL(mock, sd_bus_ref(fakeBus)).WillOnce(ReturnArg<0>());
    EXPECT_CALL(mock, sd_bus_get_unique_name(fakeBus, _))
        .WillOnce(Return(-ENOTCONN));
    // A constructor that throws gets no destructor call, so it must give back the reference it has
    // just taken.
    EXPECT_CALL(mock, sd_bus_unref(fakeBus)).WillOnce(Return(nullptr));
    // The extra parentheses keep the preprocessor from splitting the braced arguments at their
    // comma.
    EXPECT_THROW((sdbusplus::bus_t{fakeBus, &mock}), std::logic_error);

    // The same through the adopting constructor, on a connection that was
    // never started; a leak here shows under -Db_sanitize=address.
    sd_bus* unstarted = nullptr;
    // Without a start there is no unique name to read, so the real library produces the failure
    // here.
    ASSERT_GE(sd_bus_new(&unstarted), 0);
    EXPECT_THROW((sdbusplus::bus_t{unstarted, std::false_type{}}),
                 std::logic_error);
}

// Calls f, which must fail with EBADMSG at the sd-bus step named prefix.
template <typename F>
void expectBadMessage(F&& f, const std::string& prefix)
{
    try
    {
        f();
        ADD_FAILURE() << "no SdBusError";
    }
    catch (const SdBusError& e)
    {
        EXPECT_EQ(e.what(),
                  prefix + ": org.freedesktop.DBus.Error.InconsistentMessage: "
                           "Bad message");
        EXPECT_EQ(e.get_errno(), EBADMSG);
    }
}

// The temporary bus is gone on return, while the message goes on calling the mock. Unless a test
// fills the output argument, the message pointer is null, which is enough for a mock.
sdbusplus::message_t mockedMessage(SdBusMock& mock)
{
    return sdbusplus::get_mocked_new(&mock).new_method_call(
        "org.example.Service", "/org/example", "org.example.Interface",
        "Member");
}

TEST(MockedReply, StringArrayFailureKeepsTheStringsReadBefore)
{
    enum class Step
    {
        Enter,
        AtEnd,
        Read,
        Exit
    };
    struct Case
    {
        Step step;
        // Serves twice: as the number of strings handed out when the step starts to fail, and as
        // the number the target must still hold afterwards.
        size_t readBefore;
        const char* prefix;
    };
    const Case cases[] = {
        {Step::Enter, 0,
         "sd_bus_message_enter_container emplace_back_container"},
        {Step::AtEnd, 2, "sd_bus_message_at_end emplace_back_container"},
        {Step::Read, 2, "sd_bus_message_read_basic string"},
        {Step::Exit, 3, "sd_bus_message_exit_container emplace_back_container"},
    };
    const std::vector<std::string> sent{"first", "second", "third"};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.prefix);
        NiceMock<SdBusMock> mock;
        size_t next = 0;
        // True for the case's step once next has reached readBefore. In the AtEnd case the check
        // succeeds at 0 and 1 and fails at 2, so "first" and "second" have been read by then.
        auto fails = [&](Step s) {
            return c.step == s && next == c.readBefore;
        };
        ON_CALL(mock, sd_bus_message_enter_container(_, 'a', StrEq("s")))
            .WillByDefault([&](auto...) {
                return fails(Step::Enter) ? -EBADMSG : 1;
            });
        // Reports the end after the third string, so the Exit case gets past the loop with all
        // three strings read.
        ON_CALL(mock, sd_bus_message_at_end(_, 0)).WillByDefault([&](auto...) {
            return fails(Step::AtEnd) ? -EBADMSG : next == sent.size() ? 1 : 0;
        });
        ON_CALL(mock, sd_bus_message_read_basic(_, 's', _))
            .WillByDefault([&](sd_bus_message*, char, void* p) {
                if (fails(Step::Read))
                {
                    return -EBADMSG;
                }
                *static_cast<const char**>(p) = sent[next++].c_str();
                return 1;
            });
        ON_CALL(mock, sd_bus_message_exit_container(_))
            .WillByDefault([&](auto...) {
                return fails(Step::Exit) ? -EBADMSG : 1;
            });

        auto reply = mockedMessage(mock);
        std::vector<std::string> paths;
        expectBadMessage([&] { reply.read(paths); }, c.prefix);
        // A failure must neither clear the target nor add a half-read element to it.
        EXPECT_EQ(paths, std::vector<std::string>(sent.begin(),
                                                  sent.begin() + c.readBefore));
    }
}

TEST(MockedReply, VariantFailureNamesItsStep)
{
    enum class Step
    {
        Verify,
        Enter,
        Exit,
        Skip
    };
    struct Case
    {
        Step step;
        const char* prefix;
    };
    const Case cases[] = {
        {Step::Verify, "sd_bus_message_verify_type variant"},
        {Step::Enter, "sd_bus_message_enter_container variant"},
        {Step::Exit, "sd_bus_message_exit_container variant"},
        {Step::Skip, "sd_bus_message_skip variant"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.prefix);
        NiceMock<SdBusMock> mock;
        // The value is an "s" unless the failure is in skipping a mismatch.
        ON_CALL(mock, sd_bus_message_verify_type(_, 'v', _))
            .WillByDefault([&](auto...) {
                // Answering 0 for every alternative leaves no match, which sends the read on to
                // the skip. Answering 1 accepts the first one asked for, the string.
                return c.step == Step::Verify ? -EBADMSG
                       : c.step == Step::Skip ? 0
                                              : 1;
            });
        ON_CALL(mock, sd_bus_message_enter_container(_, 'v', StrEq("s")))
            .WillByDefault([&](auto...) {
                return c.step == Step::Enter ? -EBADMSG : 1;
            });
        ON_CALL(mock, sd_bus_message_read_basic(_, 's', _))
            .WillByDefault([](sd_bus_message*, char, void* p) {
                *static_cast<const char**>(p) = "0x1000";
                // Reading the value succeeds in every case, so the Exit case can get as far as
                // leaving the container.
                return 1;
            });
        ON_CALL(mock, sd_bus_message_exit_container(_))
            .WillByDefault([&](auto...) {
                return c.step == Step::Exit ? -EBADMSG : 1;
            });
        // Fails unconditionally because only the Skip case, where no alternative matches, gets
        // this far.
        ON_CALL(mock, sd_bus_message_skip(_, StrEq("v")))
            .WillByDefault(Return(-EBADMSG));

        auto reply = mockedMessage(mock);
        PropertyValue value;
        expectBadMessage([&] { reply.read(value); }, c.prefix);
    }
}

TEST(MockedReply, ByteArraysMoveInOneCall)
{
    StrictMock<SdBusMock> mock;
    // Return(0) reports success without storing a message, so the calls expected below carry
    // nullptr.
    EXPECT_CALL(mock, sd_bus_message_new_method_call(nullptr, _, _, _, _, _))
        .WillOnce(Return(0));
    auto m = mockedMessage(mock);

    const std::vector<uint8_t> request{0x7e, 0x01, 0x02};
    // Matching on request.data() shows that the vector's own buffer is passed in a single call,
    // not copied or appended byte by byte.
    EXPECT_CALL(mock, sd_bus_message_append_array(nullptr, 'y', request.data(),
                                                  request.size()))
        .WillOnce(Return(0));
    m.append(request);

    static const uint8_t response[] = {0x7e, 0x81, 0x00, 0xff};
    // The first read hands out the response; the second fails, for the check at the end.
    EXPECT_CALL(mock, sd_bus_message_read_array(nullptr, 'y', _, _))
        .WillOnce(DoAll(SetArgPointee<2>(response),
                        SetArgPointee<3>(sizeof(response)), Return(1)))
        .WillOnce(Return(-EBADMSG));
    std::vector<uint8_t> back;
    m.read(back);
    EXPECT_EQ(back,
              std::vector<uint8_t>(std::begin(response), std::end(response)));

    std::vector<uint8_t> failed;
    expectBadMessage([&] { m.read(failed); }, "sd_bus_message_read_array");
    // The failed read must leave the target empty, not sized or filled from outputs that were
    // never set.
    EXPECT_TRUE(failed.empty());
}

} // namespace
