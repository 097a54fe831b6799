#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "kelpdm/error.hpp"
#include "runtime.hpp"

int main(int argc, char** argv) {
    kelpdmd::ignore_sigpipe();
    std::optional<kelpdmd::Runtime> runtime;
    try {
        // Out of the environment before any thread starts (the blocking pool's, later).
        runtime.emplace(kelpdmd::Notifier::take_from_environment());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        return 1;
    }

    int status = 0;
    std::optional<kelpdm::Error> failure;
    try {
        status = runtime->block_on(kelpdmd::main_body(*runtime, argc, argv));
    } catch (const kelpdm::Error& e) {
        failure = e;
    } catch (const std::exception& e) {
        failure = kelpdm::Error(e.what());
    }
    // The tear-down waits for the blocking jobs still running.
    runtime.reset();
    if (failure) {
        const std::string report = kelpdm::error_report(*failure);
        std::fwrite(report.data(), 1, report.size(), stderr);
        return 1;
    }
    return status;
}
