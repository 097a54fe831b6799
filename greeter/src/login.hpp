// The greeter's side of a login: create_session, authenticate and start_session over its one
// connection, with the form's messages and busy flag kept up to date on the way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelpdm/client.hpp"
#include "transition.hpp"
#include "widgets/login_form.hpp"

namespace kelpdm::greeter {

// What a login starts when the daemon offered no session.
inline constexpr std::string_view kDefaultSessionCommand = "kelp-session.sh";
inline constexpr std::string_view kDefaultSessionType = "x11";

// The command text split at Unicode white space; runs of it separate words, empty words are
// dropped, and quotes mean nothing.
std::vector<std::string> split_command(std::string_view text);

// Runs one login with the form's user name and password. Returns the fade to run when the
// daemon accepted the session; none when the form now shows why not (the user may try
// again). A failed exchange throws the client's kelpdm::Error and leaves `busy` set, since
// the greeter then ends.
std::optional<Fade> handle_login(Client& client, LoginForm& form, std::string_view command,
                                 std::string_view session_type, std::uint64_t fade_duration_ms);

}  // namespace kelpdm::greeter
