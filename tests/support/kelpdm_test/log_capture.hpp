// Catches every line the logger writes while it lives, at every level, and puts the default
// logger back afterwards.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kelpdm/log.hpp"

namespace kelpdm::test {

// Routes every log line to a mutex-guarded vector through an output callback that captures this
// object, after setting a filter parsed from the given directives. Destruction detaches the
// callback and restores default options. lines() returns a copy taken under the lock, and text()
// joins that copy.
class LogCapture {
  public:
    explicit LogCapture(std::string_view directives = "trace") {
        kelpdm::log::Options options;
        options.filter = *kelpdm::log::Filter::parse(directives);
        kelpdm::log::init(std::move(options));
        kelpdm::log::set_output([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    ~LogCapture() {
        // Detach the callback first so no thread writes into members being destroyed.
        kelpdm::log::set_output(nullptr);
        kelpdm::log::init(kelpdm::log::Options{});
    }
    // A copy would keep the callback pointing at the original object.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::string text() const {
        std::string out;
        for (const auto& line : lines()) out += line;
        return out;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace kelpdm::test
