// kelpdm-greeter: runs the main body on this thread and reports what ended it. Arguments are
// ignored.
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

#include "app.hpp"
#include "kelpdm/error.hpp"

int main() {
    // The only threads besides this one are the picture filters' at start-up; with arenas of
    // their own they would keep tens of MiB of freed pages for the whole run.
    mallopt(M_ARENA_MAX, 1);
    // A daemon that has gone must show as a write error, not end the greeter by a signal.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        kelpdm::greeter::run_greeter();
        return 0;
    } catch (const kelpdm::Error& e) {
        const std::string report = kelpdm::error_report(e);
        std::fwrite(report.data(), 1, report.size(), stderr);
    } catch (const std::exception& e) {
        const std::string report = kelpdm::error_report(kelpdm::Error(e.what()));
        std::fwrite(report.data(), 1, report.size(), stderr);
    }
    return 1;
}
