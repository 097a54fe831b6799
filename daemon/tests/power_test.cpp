/*
 * Tests power actions that ask the login manager over the system D-Bus to power off, reboot or
 * suspend. Tests needing a bus start a private dbus-daemon through PrivateBus, which points
 * DBUS_SYSTEM_BUS_ADDRESS at it, and, where needed, python3-dbusmock's logind template on that
 * bus. The mock's control interface lets tests read the calls it got and replace PowerOff's body.
 * Failure tests check the error's message and its chain, whose second entry is the cause. Tests
 * that set the address themselves unset it afterwards, so later tests see no stale value.
 */
#include "power.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "blocking.hpp"
#include "kelpdm/error.hpp"
#include "kelpdm/fd.hpp"
#include "lists_support.hpp"

// Passed to posix_spawn, so a child gets the environment as it is at that moment, including a
// DBUS_SYSTEM_BUS_ADDRESS set earlier.
extern char** environ;

namespace kelpdmd::power {
namespace {

using namespace std::chrono_literals;
using test_support::TempDir;

// A program the test starts and owns: SIGTERM and reaped when the owner goes.
class Child {
  public:
    // With `capture_stdout`, the child's standard output is a pipe that `read_line` reads.
    Child(std::vector<std::string> argv, bool capture_stdout) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int out[2] = {-1, -1};
        // Both pipe ends close on exec. The dup2 onto descriptor 1 yields a copy without that
        // flag, so only the child's standard output stays open in the program. If the pipe cannot
        // be made, output goes to /dev/null.
        if (capture_stdout && ::pipe2(out, O_CLOEXEC) == 0) {
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        } else {
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        }
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        // posix_spawn does not search PATH, so args[0] must be a full path. On failure pid_ stays
        // -1, so started() is false and the destructor does nothing.
        if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent drops its write end so that read_line sees end of file once the child exits,
        // instead of blocking forever.
        if (out[1] >= 0) ::close(out[1]);
        // Without a pipe out[0] is still -1, leaving stdout_ empty, and read_line then returns ""
        // at once.
        stdout_.reset(out[0]);
    }
    // SIGTERM, then waitpid to reap the child, so no zombie is left behind.
    ~Child() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status;
        ::waitpid(pid_, &status, 0);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }

    std::string read_line() {
        std::string line;
        char c;
        while (stdout_ && ::read(stdout_.get(), &c, 1) == 1 && c != '\n') line += c;
        return line;
    }

  private:
    pid_t pid_ = -1;
    kelpdm::UniqueFd stdout_;
};

// Flushes pending outgoing messages before closing and dropping the connection.
struct BusCloser {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;

// A private bus that stands in for the system bus: DBUS_SYSTEM_BUS_ADDRESS points at it while
// the fixture lives.
class PrivateBus {
  public:
    PrivateBus() {
        socket_ = dir_.path() / "system_bus_socket";
        auto config = dir_.write("bus.conf", R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" + socket_.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
        // --nofork keeps the daemon as the Child's own process, so the SIGTERM reaches it.
        // --print-address=1 writes the address into the captured pipe.
        daemon_ = std::make_unique<Child>(
            std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + config.string(),
                                     "--nofork", "--print-address=1"},
            true);
        // Empty if the daemon could not start or exited before printing, which is what ready()
        // reports.
        address_ = daemon_->read_line();  // printed once the bus listens
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    }
    // The mock is stopped first, then the bus it is connected to, and only then is the address
    // variable removed.
    ~PrivateBus() {
        mock_.reset();
        daemon_.reset();
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }

    bool ready() const { return !address_.empty(); }
    // Kills the bus in the middle of a test; the destructor then finds daemon_ empty.
    void stop_bus() { daemon_.reset(); }
    const std::filesystem::path& socket() const { return socket_; }

    // sd_bus_open_system follows DBUS_SYSTEM_BUS_ADDRESS, so this connects to the private bus.
    Bus connect() const {
        sd_bus* raw = nullptr;
        EXPECT_GE(sd_bus_open_system(&raw), 0);
        return Bus(raw);
    }

    // python3-dbusmock's login manager; true once it owns its name.
    bool start_logind_mock() {
        // Started after the constructor's setenv, so the mock's --system connection also goes to
        // the private bus.
        mock_ =
            std::make_unique<Child>(std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock",
                                                             "--system", "--template", "logind"},
                                    false);
        Bus bus = connect();
        // Polls every 50 ms for up to 20 s. Querying the name's credentials fails while nobody
        // owns org.freedesktop.login1.
        for (auto deadline = std::chrono::steady_clock::now() + 20s;
             std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
            if (sd_bus_get_name_creds(bus.get(), "org.freedesktop.login1", 0, nullptr) >= 0) {
                return true;
            }
        }
        return false;
    }

    // The login manager's calls so far: method name and its one boolean argument.
    std::vector<std::pair<std::string, bool>> calls() const {
        Bus bus = connect();
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        std::vector<std::pair<std::string, bool>> out;
        int r = sd_bus_call_method(bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                                   "org.freedesktop.DBus.Mock", "GetCalls", &error, &reply, "");
        sd_bus_error_free(&error);
        if (r < 0) {
            ADD_FAILURE() << "GetCalls failed: " << r;
            return out;
        }
        // GetCalls answers a(tsav): for each call a timestamp, the method name and its arguments
        // as variants. For example, PowerOff(false) becomes {"PowerOff", false}.
        sd_bus_message_enter_container(reply, 'a', "(tsav)");
        while (sd_bus_message_enter_container(reply, 'r', "tsav") > 0) {
            uint64_t when;
            const char* method;
            sd_bus_message_read(reply, "ts", &when, &method);
            sd_bus_message_enter_container(reply, 'a', "v");
            // Stays -1 unless a boolean argument is read. The checks below require exactly one
            // argument, and that it be a boolean.
            int flag = -1;
            int count = 0;
            while (sd_bus_message_enter_container(reply, 'v', nullptr) > 0) {
                ++count;
                char type;
                const char* contents;
                sd_bus_message_peek_type(reply, &type, &contents);
                if (type == 'b') {
                    // sd-bus reads a D-Bus boolean into an int.
                    sd_bus_message_read(reply, "b", &flag);
                } else {
                    sd_bus_message_skip(reply, nullptr);
                }
                sd_bus_message_exit_container(reply);
            }
            // Leaves the argument array, then the call's struct.
            sd_bus_message_exit_container(reply);
            sd_bus_message_exit_container(reply);
            EXPECT_EQ(count, 1) << method;
            EXPECT_NE(flag, -1) << method << " without a boolean";
            out.emplace_back(method, flag == 1);
        }
        sd_bus_message_unref(reply);
        return out;
    }

    // Unique names of the connections on the bus now.
    std::vector<std::string> unique_names() const {
        Bus bus = connect();
        char** names = nullptr;
        std::vector<std::string> out;
        if (sd_bus_list_names(bus.get(), &names, nullptr) < 0) return out;
        const char* own = nullptr;
        sd_bus_get_unique_name(bus.get(), &own);
        for (char** n = names; n && *n; ++n) {
            // The probe connection made here is left out, so it does not make every comparison
            // differ.
            if ((*n)[0] == ':' && std::string(*n) != own) out.emplace_back(*n);
            // sd_bus_list_names hands over each string and the array, so both are freed here.
            std::free(*n);
        }
        std::free(names);
        return out;
    }

  private:
    TempDir dir_;
    std::filesystem::path socket_;
    std::string address_;
    std::unique_ptr<Child> daemon_;
    std::unique_ptr<Child> mock_;
};

// Returns the error thrown by execute. If nothing is thrown, it records a failure and returns a
// placeholder, so the caller's checks still run.
kelpdm::Error execute_error(PowerAction action) {
    try {
        execute(action);
    } catch (const kelpdm::Error& e) {
        return e;
    }
    ADD_FAILURE() << "no error";
    return kelpdm::Error("none");
}

TEST(PowerAction, NamesAndMethods) {
    EXPECT_EQ(log_form(PowerAction::Shutdown), "Shutdown");
    EXPECT_EQ(log_form(PowerAction::Reboot), "Reboot");
    EXPECT_EQ(log_form(PowerAction::Suspend), "Suspend");
    EXPECT_EQ(login1_method(PowerAction::Shutdown), "PowerOff");
    EXPECT_EQ(login1_method(PowerAction::Reboot), "Reboot");
    EXPECT_EQ(login1_method(PowerAction::Suspend), "Suspend");
}

TEST(Power, EachActionCallsItsMethodWithInteractiveFalse) {
    PrivateBus bus;
    ASSERT_TRUE(bus.ready());
    ASSERT_TRUE(bus.start_logind_mock());
    execute(PowerAction::Shutdown);
    execute(PowerAction::Reboot);
    execute(PowerAction::Suspend);
    using Call = std::pair<std::string, bool>;
    EXPECT_THAT(bus.calls(), ::testing::ElementsAre(Call{"PowerOff", false}, Call{"Reboot", false},
                                                    Call{"Suspend", false}));
}

// Two calls reaching the mock, with the set of connections unchanged, show that execute closes its
// connection after each call.
TEST(Power, NoConnectionOutlivesItsCall) {
    PrivateBus bus;
    ASSERT_TRUE(bus.ready());
    ASSERT_TRUE(bus.start_logind_mock());
    auto before = bus.unique_names();
    execute(PowerAction::Reboot);
    execute(PowerAction::Reboot);
    EXPECT_EQ(bus.unique_names(), before);
    EXPECT_EQ(bus.calls().size(), 2u);
}

// Without the mock nobody owns the login manager's name, so the bus itself answers ServiceUnknown,
// and that becomes the cause.
TEST(Power, WithoutTheLoginManagerTheCallFails) {
    PrivateBus bus;
    ASSERT_TRUE(bus.ready());
    auto before = bus.unique_names();
    kelpdm::Error error = execute_error(PowerAction::Shutdown);
    EXPECT_EQ(error.message(), "Failed to execute Shutdown");
    ASSERT_EQ(error.chain().size(), 2u);
    EXPECT_THAT(error.chain()[1],
                ::testing::StartsWith("org.freedesktop.DBus.Error.ServiceUnknown"));
    EXPECT_EQ(bus.unique_names(), before);
}

TEST(Power, AMissingBusSocketFailsToConnect) {
    TempDir dir;
    std::string address = "unix:path=" + (dir.path() / "absent").string();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    kelpdm::Error error = execute_error(PowerAction::Reboot);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    EXPECT_EQ(error.message(), "Failed to connect to system D-Bus");
    ASSERT_EQ(error.chain().size(), 2u);
    // The private-bus fixture is absent here, so the address this test sets is the only one in
    // force.
    EXPECT_EQ(error.chain()[1], "No such file or directory (os error 2)");
}

// A socket that accepts and hangs up at once: the handshake fails, so connecting fails.
TEST(Power, APeerThatIsNoBusFailsToConnect) {
    TempDir dir;
    auto path = dir.path() / "not-a-bus";
    kelpdm::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    // Accepts one connection; the UniqueFd closes it when the lambda ends, hanging up before the
    // handshake.
    std::thread hang_up(
        [&] { kelpdm::UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)); });
    std::string address = "unix:path=" + path.string();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    kelpdm::Error error = execute_error(PowerAction::Suspend);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    hang_up.join();
    EXPECT_EQ(error.message(), "Failed to connect to system D-Bus");
}

// AddMethod's arguments are interface, method name, input signature, output signature and Python
// body. PowerOff keeps its one boolean input and returns nothing.
void replace_power_off(const PrivateBus& bus, const char* python_code) {
    Bus control = bus.connect();
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_call_method(control.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.DBus.Mock", "AddMethod", &error, nullptr, "sssss",
                               "org.freedesktop.login1.Manager", "PowerOff", "b", "", python_code);
    EXPECT_GE(r, 0) << (error.message ? error.message : "");
    sd_bus_error_free(&error);
}

TEST(Power, TheLoginManagersRefusalIsTheCause) {
    PrivateBus bus;
    ASSERT_TRUE(bus.ready());
    ASSERT_TRUE(bus.start_logind_mock());
    // Make PowerOff answer with an error, as a login manager that refuses would.
    replace_power_off(bus,
                      "raise dbus.exceptions.DBusException('Not now', "
                      "name='org.freedesktop.login1.Refused')");
    kelpdm::Error refused = execute_error(PowerAction::Shutdown);
    EXPECT_EQ(refused.message(), "Failed to execute Shutdown");
    ASSERT_EQ(refused.chain().size(), 2u);
    // The mock's exception reaches the caller as a D-Bus error, shown as "name: message".
    EXPECT_EQ(refused.chain()[1], "org.freedesktop.login1.Refused: Not now");
}

TEST(Power, ABusThatGoesAwayDuringTheCallFailsTheCall) {
    PrivateBus bus;
    ASSERT_TRUE(bus.ready());
    ASSERT_TRUE(bus.start_logind_mock());
    TempDir dir;
    auto marker = dir.path() / "called";
    // The mock marks that the call has reached it, then never answers.
    std::string code = "open('" + marker.string() + "', 'w').close(); import time; time.sleep(60)";
    replace_power_off(bus, code.c_str());
    // Waits up to 400 × 50 ms = 20 s for the marker, then kills the bus. The pending call then
    // fails instead of waiting out the mock's 60-second sleep.
    std::thread stopper([&] {
        for (int i = 0; i < 400 && !std::filesystem::exists(marker); ++i) {
            std::this_thread::sleep_for(50ms);
        }
        bus.stop_bus();
    });
    kelpdm::Error error = execute_error(PowerAction::Shutdown);
    stopper.join();
    // The marker shows that the call had reached the mock before the bus went away.
    EXPECT_TRUE(std::filesystem::exists(marker));
    EXPECT_EQ(error.message(), "Failed to execute Shutdown");
    EXPECT_EQ(error.chain().size(), 2u);
}

TEST(Power, ExecuteAsyncRunsOnThePoolAndPassesErrorsOn) {
    PrivateBus bus;
    ASSERT_TRUE(bus.ready());
    ASSERT_TRUE(bus.start_logind_mock());
    asio::io_context io;
    kelpdmd::BlockingPool pool;
    // use_future hands the coroutine's result, or its exception, to the future. io.run returns
    // once the coroutine has finished.
    auto ok = asio::co_spawn(io, execute_async(PowerAction::Suspend, pool), asio::use_future);
    io.run();
    EXPECT_NO_THROW(ok.get());
    EXPECT_EQ(bus.calls().size(), 1u);

    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kelpdm-bus", 1);
    // run stopped after running out of work, so the context must be restarted before it can run
    // again.
    io.restart();
    auto failed = asio::co_spawn(io, execute_async(PowerAction::Reboot, pool), asio::use_future);
    io.run();
    try {
        failed.get();
        ADD_FAILURE() << "no error";
    } catch (const kelpdm::Error& e) {
        EXPECT_EQ(e.message(), "Failed to connect to system D-Bus");
    }
}

}  // namespace
}  // namespace kelpdmd::power
