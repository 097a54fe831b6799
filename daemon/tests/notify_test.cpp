#include "notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "kelpdm/error.hpp"
#include "kelpdm/fd.hpp"
#include "serve_support.hpp"

namespace kelpdmd {
namespace {

using testing::TempDir;

// The service manager's end: a bound datagram socket.
kelpdm::UniqueFd listen_datagrams(const std::filesystem::path& path) {
    kelpdm::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr = testing::unix_address(path);
    // A failed bind gives an empty descriptor, which the callers' ASSERT_TRUE turns into a test
    // failure.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    return fd;
}

std::string next_datagram(int fd) {
    char buf[256];
    // MSG_DONTWAIT makes recv return -1 instead of hanging when nothing was sent. Datagrams longer
    // than 256 bytes would be cut short.
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    return n < 0 ? std::string("<none>") : std::string(buf, static_cast<std::size_t>(n));
}

TEST(Notifier, TakesTheAddressAndRemovesItFromTheEnvironment) {
    ::setenv("NOTIFY_SOCKET", "/run/systemd/notify", 1);
    const Notifier notifier = Notifier::take_from_environment();
    EXPECT_EQ(notifier.address(), "/run/systemd/notify");
    EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
}

TEST(Notifier, WithoutTheVariableEveryNotificationSucceedsAndSendsNothing) {
    ::unsetenv("NOTIFY_SOCKET");
    const Notifier notifier = Notifier::take_from_environment();
    EXPECT_EQ(notifier.address(), std::nullopt);
    EXPECT_NO_THROW(notifier.notify(kReady));
}

TEST(Notifier, SendsEachStateAsOneDatagramWithANewline) {
    TempDir dir;
    const auto path = dir.path() / "notify";
    auto manager = listen_datagrams(path);
    ASSERT_TRUE(manager);
    const Notifier notifier(path.string());
    notifier.notify(kReady);
    notifier.notify(kStopping);
    EXPECT_EQ(next_datagram(manager.get()), "READY=1\n");
    EXPECT_EQ(next_datagram(manager.get()), "STOPPING=1\n");
    // A third read finding nothing shows that each notify sent exactly one datagram.
    EXPECT_EQ(next_datagram(manager.get()), "<none>");
}

TEST(Notifier, NobodyListeningIsTheSystemError) {
    TempDir dir;
    const Notifier notifier((dir.path() / "nothing-here").string());
    try {
        notifier.notify(kReady);
        FAIL() << "notify succeeded";
    } catch (const kelpdm::Error& e) {
        // With no socket bound at the path, the send fails with ENOENT, and that system text is
        // the whole message.
        EXPECT_EQ(e.message(), kelpdm::os_error_text(ENOENT));
    }
}

TEST(Notifier, LeavesNoDescriptorBehind) {
    TempDir dir;
    const auto path = dir.path() / "notify";
    auto manager = listen_datagrams(path);
    const Notifier notifier(path.string());
    // dup returns the lowest free descriptor. If any of the eight notifications left one open,
    // `after` would come out higher than `before`.
    const int before = ::dup(0);
    ::close(before);
    for (int i = 0; i < 8; ++i) notifier.notify(kReady);
    const int after = ::dup(0);
    ::close(after);
    EXPECT_EQ(before, after);
}

}  // namespace
}  // namespace kelpdmd
