#include "greeter.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "kelpdm/error.hpp"
#include "kelpdm/log.hpp"
#include "kelpdm/utf8.hpp"

namespace kelpdmd::greeter {

namespace {

using kelpdm::Error;
using namespace std::chrono_literals;

constexpr const char* kTarget = "kelpdmd::greeter";
constexpr auto kKillPause = 200ms;

// The greeter's copy of the cookie, in a directory of its own that its account owns: only
// that account (and root) can read it.
std::filesystem::path write_authority(const GreeterOptions& options, const std::string& display,
                                      const xauth::Cookie& cookie,
                                      const std::optional<xauth::Owner>& owner) {
    std::error_code ignored;
    std::filesystem::create_directories(options.authority_dir.parent_path(), ignored);
    const xauth::Owner dir_owner = owner.value_or(xauth::Owner{::geteuid(), ::getegid()});
    xauth::ensure_directory(options.authority_dir, 0700, dir_owner);
    // A name of its own per greeter, so that dropping one handle never removes the copy of
    // another.
    static std::atomic<unsigned> serial{0};
    const auto path = options.authority_dir / fmt::format("Xauthority-{}", serial++);
    xauth::write_file(path, display, cookie, dir_owner);
    return path;
}

}  // namespace

GreeterProcess GreeterProcess::start(const std::string& command, const std::string& display,
                                     const std::optional<xauth::Cookie>& cookie,
                                     const GreeterOptions& options) {
    std::vector<std::pair<std::string, std::string>> set = {
        {"DISPLAY", display}, {"XDG_SESSION_CLASS", "greeter"}, {"XDG_SESSION_TYPE", "x11"}};
    SpawnOptions spawn;
    spawn.program = command;
    std::optional<xauth::Owner> owner;
    std::filesystem::path authority;
    try {
        if (const std::optional<Account> account = lookup_account(options.account)) {
            set.emplace_back("HOME", kelpdm::utf8_lossy(account->home));
            set.emplace_back("USER", account->name);
            set.emplace_back("LOGNAME", account->name);
            // The group database is read here: the child may only set what was prepared.
            spawn.identity = ChildIdentity{account->uid, account->gid,
                                           supplementary_groups(account->name, account->gid)};
            owner = xauth::Owner{account->uid, account->gid};
            kelpdm::log::debug(kTarget, "Starting greeter as kelpdm user");
        } else {
            kelpdm::log::warn(kTarget, "kelpdm user not found, running greeter as current user");
        }
        if (cookie) {
            authority = write_authority(options, display, *cookie, owner);
            set.emplace_back("XAUTHORITY", authority.string());
        }
        spawn.environment = inherited_environment(set);
        GreeterProcess greeter(ChildProcess::spawn(spawn), authority);
        kelpdm::log::info(kTarget, "Started greeter",
                          {{"greeter", command}, {"pid", greeter.pid()}});
        return greeter;
    } catch (const Error& e) {
        if (!authority.empty()) ::unlink(authority.c_str());
        throw e.context("Failed to spawn greeter");
    }
}

GreeterProcess::GreeterProcess(GreeterProcess&& other) noexcept
    : child_(std::move(other.child_)), authority_(std::exchange(other.authority_, {})) {}

bool GreeterProcess::is_running() {
    return child_.is_running();
}

void GreeterProcess::kill() {
    kelpdm::log::info(kTarget, "Killing greeter", {{"pid", child_.pid()}});
    kelpdm::with_context("Failed to wait for greeter", [&] { child_.terminate(kKillPause); });
}

GreeterProcess::~GreeterProcess() {
    if (child_.pid() < 0) return;  // moved from
    if (is_running()) {
        try {
            kill();
        } catch (const Error& e) {
            kelpdm::log::warn(kTarget, "Failed to kill greeter on drop", {{"error", e.message()}});
        }
    }
    if (!authority_.empty()) ::unlink(authority_.c_str());
}

}  // namespace kelpdmd::greeter
