// Errors of the greeter's X connection as kelpdm::Error values.
#pragma once

#include <xcb/xcb.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "kelpdm/error.hpp"

namespace kelpdm::greeter {

// What broke the connection (xcb_connection_has_error's code), as a message.
Error x_connection_error(int code);

// The error the server reported for a request, or, when there is none, the connection's.
Error x_request_error(xcb_connection_t* conn, const xcb_generic_error_t* error);

// Throws `context` over the connection's error when the connection has broken (the error alone
// when `context` is empty); xcb reports a request that could not be sent only that way.
void check_connection(xcb_connection_t* conn, std::string_view context);

struct FreeDeleter {
    void operator()(void* p) const noexcept;
};
// A reply or error that xcb allocated with malloc.
template <class T>
using XcbPtr = std::unique_ptr<T, FreeDeleter>;

// Waits for the reply of `cookie` through `reply_fn`; null when the request failed, with the
// server's error in `error` when it sent one.
template <class Reply, class Cookie>
XcbPtr<Reply> try_reply(xcb_connection_t* conn,
                        Reply* (*reply_fn)(xcb_connection_t*, Cookie, xcb_generic_error_t**),
                        Cookie cookie, XcbPtr<xcb_generic_error_t>* error = nullptr) {
    xcb_generic_error_t* raw_error = nullptr;
    XcbPtr<Reply> reply(reply_fn(conn, cookie, &raw_error));
    XcbPtr<xcb_generic_error_t> owned(raw_error);
    if (error != nullptr) *error = std::move(owned);
    return reply;
}

// The same, throwing `context` over the cause when there is no reply.
template <class Reply, class Cookie>
XcbPtr<Reply> wait_reply(xcb_connection_t* conn,
                         Reply* (*reply_fn)(xcb_connection_t*, Cookie, xcb_generic_error_t**),
                         Cookie cookie, std::string_view context) {
    XcbPtr<xcb_generic_error_t> error;
    XcbPtr<Reply> reply = try_reply(conn, reply_fn, cookie, &error);
    if (!reply) throw x_request_error(conn, error.get()).context(std::string(context));
    return reply;
}

}  // namespace kelpdm::greeter
