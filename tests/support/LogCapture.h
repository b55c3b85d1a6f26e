#pragma once
// Collects the log lines written while it lives (all levels, level word 31), for tests that
// check a line was or was not written.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/runtime/Log.h"

class LogCapture {
public:
    LogCapture() : savedWord_(rvStreamDDLogLevel.load()) {
        rvStreamDDLogLevel = 31;
        platform::log::addLogger(logger_, 31);
    }
    ~LogCapture() {
        platform::log::flush();
        platform::log::removeLogger(logger_);
        rvStreamDDLogLevel = savedWord_;
    }
    // Lines so far that carry exactly this level label ("[I]"), tag and text; keeps the lines.
    size_t count(const std::string& label, const std::string& text, const std::string& tag = "Rova-Network") {
        platform::log::flush();
        std::lock_guard<std::mutex> lock(state_->m);
        const std::string needle = label + " " + tag + " " + text + " ";
        size_t n = 0;
        for (const auto& l : state_->lines) n += l.find(needle) != std::string::npos;
        return n;
    }
    // Every line so far, as written.
    std::vector<std::string> lines() {
        platform::log::flush();
        std::lock_guard<std::mutex> lock(state_->m);
        return state_->lines;
    }
    void clear() {
        platform::log::flush();
        std::lock_guard<std::mutex> lock(state_->m);
        state_->lines.clear();
    }
    // Lines so far containing `text`; keeps the lines.
    size_t seen(const std::string& text) {
        platform::log::flush();
        std::lock_guard<std::mutex> lock(state_->m);
        size_t n = 0;
        for (const auto& l : state_->lines) n += l.find(text) != std::string::npos;
        return n;
    }
    // Lines so far containing `text`, then forgets every line.
    size_t take(const std::string& text) {
        platform::log::flush();
        std::lock_guard<std::mutex> lock(state_->m);
        size_t n = 0;
        for (const auto& l : state_->lines) n += l.find(text) != std::string::npos;
        state_->lines.clear();
        return n;
    }

private:
    struct State {
        std::mutex m;
        std::vector<std::string> lines;
    };
    unsigned savedWord_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::shared_ptr<platform::log::ConsoleLogger> logger_ =
        std::make_shared<platform::log::ConsoleLogger>([s = state_](const std::string& line) {
            std::lock_guard<std::mutex> lock(s->m);
            s->lines.push_back(line);
        });
};
