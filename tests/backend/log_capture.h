/*
 * Stores what the engine logs as level and text pairs that tests search by substring. The
 * constructor registers the static callback with this object as its data pointer, so the object
 * must stay at one address until the destructor clears the callback. The destructor installs null,
 * not an earlier callback, so captures should not be nested.
 */
#pragma once
// Collects the engine's log lines while alive.
#include <string>
#include <utility>
#include <vector>

#include "ruvidu-zodizodud.h"

class LogCapture {
public:
    LogCapture() { sd_set_log_callback(&LogCapture::callback, this); }
    ~LogCapture() { sd_set_log_callback(nullptr, nullptr); }

    bool has(sd_log_level_t level, const std::string& part) const {
        for (const auto& l : lines) {
            if (l.first == level && l.second.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    bool has_any(const std::string& part) const {
        for (const auto& l : lines) {
            if (l.second.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    size_t count(const std::string& part) const {
        size_t n = 0;
        for (const auto& l : lines) {
            n += l.second.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    void clear() { lines.clear(); }

    std::vector<std::pair<sd_log_level_t, std::string>> lines;

private:
    static void callback(sd_log_level_t level, const char* text, void* data) {
        // A null text becomes an empty string, since std::string cannot be built from null.
        static_cast<LogCapture*>(data)->lines.emplace_back(level, text ? text : "");
    }
};
