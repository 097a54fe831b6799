// kelpdm-greeter: runs the main body on this thread and reports what ended it. Arguments are
// ignored.
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

#include "app.hpp"
#include "kelpdm/error.hpp"

int main() {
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
