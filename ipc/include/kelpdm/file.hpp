// Reading a whole file that the programs are given by path (configuration, lists).
#pragma once

#include <filesystem>
#include <string>

namespace kelpdm {

// The whole content as bytes. Throws kelpdm::Error with the system error (a directory gives
// EISDIR). Opened without waiting: a FIFO reads as empty instead of blocking on a writer, and
// a terminal never becomes the controlling one.
std::string read_file(const std::filesystem::path& path);

}  // namespace kelpdm
