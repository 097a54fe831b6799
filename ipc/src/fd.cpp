#include "kelpdm/fd.hpp"

#include <unistd.h>

namespace kelpdm {

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0 && fd_ != fd) {
        // Linux releases the descriptor even when close reports EINTR, so never retry.
        ::close(fd_);
    }
    fd_ = fd;
}

}  // namespace kelpdm
