/*
 * Turns xcb connection failure codes and server error packets into kelpdm::Error values with
 * readable messages. x_request_error prefers the server's error packet. Without one, it falls back
 * to the connection's own failure code through x_connection_error. check_connection reads that
 * code after requests whose failure xcb reports only by breaking the connection. FreeDeleter
 * releases xcb replies and errors, which come from malloc, for the XcbPtr alias.
 */
#include "x11_error.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <string>

namespace kelpdm::greeter {

Error x_connection_error(int code) {
    switch (code) {
        case XCB_CONN_ERROR:
            return Error(
                "Connection error: the X server could not be reached or closed the "
                "connection");
        case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
            return Error("Connection closed: extension not supported");
        case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
            return Error("Connection closed: insufficient memory");
        case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
            return Error("Connection closed: request length exceeded");
        case XCB_CONN_CLOSED_PARSE_ERR:
            return Error(
                "Connection closed: the display name could not be parsed (is DISPLAY set?)");
        case XCB_CONN_CLOSED_INVALID_SCREEN:
            return Error("Connection closed: the display has no such screen");
        case XCB_CONN_CLOSED_FDPASSING_FAILED:
            return Error("Connection closed: passing a file descriptor failed");
        default:
            // Any code not listed above still yields an error, with its number in the message.
            return Error(fmt::format("Connection closed: X connection error {}", code));
    }
}

Error x_request_error(xcb_connection_t* conn, const xcb_generic_error_t* error) {
    if (error != nullptr)
        return Error(fmt::format(
            "X11 error {} (request {}.{}, resource {:#x})", static_cast<int>(error->error_code),
            static_cast<int>(error->major_code), error->minor_code, error->resource_id));
    // With no error packet, the connection's failure code is the only explanation of a missing
    // reply.
    return x_connection_error(xcb_connection_has_error(conn));
}

void check_connection(xcb_connection_t* conn, std::string_view context) {
    const int code = xcb_connection_has_error(conn);
    // Zero means the connection is still usable, so nothing is thrown.
    if (code == 0) return;
    if (context.empty()) throw x_connection_error(code);
    throw x_connection_error(code).context(std::string(context));
}

void FreeDeleter::operator()(void* p) const noexcept {
    std::free(p);
}

}  // namespace kelpdm::greeter
