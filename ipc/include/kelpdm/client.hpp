// The greeter's end of its one connection to the daemon.
#pragma once

#include "kelpdm/fd.hpp"
#include "kelpdm/framing.hpp"
#include "kelpdm/protocol.hpp"

namespace kelpdm {

class Client {
  public:
    // Takes a connected Unix stream socket (blocking).
    explicit Client(UniqueFd stream);

    // send() then recv(). Errors are kelpdm::Error: the system's write or read error
    // unchanged, UnexpectedEof "daemon closed connection", InvalidData for an answer that
    // cannot be read, WriteZero for a write that took nothing.
    Response request(const Request& request);

    void send(const Request& request);
    Response recv();

  private:
    UniqueFd stream_;
    LineReader reader_{kMaxResponseLine};
};

}  // namespace kelpdm
