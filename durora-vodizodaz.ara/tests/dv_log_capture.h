// Collects the lines of the runtime's log channel for the lifetime of a
// scope, each as its level and its message without the " --- file:line"
// position the channel appends, so that tests can ask which messages were
// logged at which level.
#pragma once

#include "core/log.h"

#include <stddef.h>

#include <string>
#include <vector>

namespace dv_test {

struct LogLine {
    dv_log_level_t level;
    std::string    message;
};

class LogCapture {
  public:
    LogCapture() { dv_set_log_callback(&LogCapture::collect, this); }
    ~LogCapture() { dv_set_log_callback(nullptr, nullptr); }
    LogCapture(const LogCapture &) = delete;
    LogCapture & operator=(const LogCapture &) = delete;

    const std::vector<LogLine> & lines() const { return lines_; }
    void clear() { lines_.clear(); }

    // How many lines carry exactly this message at this level.
    size_t count(dv_log_level_t level, const std::string & message) const {
        size_t n = 0;
        for (const LogLine & l : lines_) {
            n += l.level == level && l.message == message;
        }
        return n;
    }

    // The lines at this level, in order.
    std::vector<std::string> at(dv_log_level_t level) const {
        std::vector<std::string> out;
        for (const LogLine & l : lines_) {
            if (l.level == level) {
                out.push_back(l.message);
            }
        }
        return out;
    }

  private:
    static void collect(dv_log_level_t level, const char * text, void * data) {
        std::string  message = text ? text : "";
        const size_t pos     = message.rfind(" --- ");
        if (pos != std::string::npos) {
            message.resize(pos);
        }
        static_cast<LogCapture *>(data)->lines_.push_back({ level, message });
    }

    std::vector<LogLine> lines_;
};

} // namespace dv_test
