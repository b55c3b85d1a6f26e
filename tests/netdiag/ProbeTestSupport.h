#pragma once
// What the probe tests share: an output that keeps the lines, a completion that keeps the
// result (and whether it ran on the main queue), the test's probe timings, and the routed
// network the process runs in.
//
// The whole test process moves into a private network namespace before the first test
// (when it runs as root): the probes run on the library's queue threads, which are started
// later and so live in that namespace too. The routed network around it is built on first
// use.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "PrivateNetwork.h"
#include "RoutedNetwork.h"
#include "TestSupport.h"
#include <tidecast/netdiag/ZMNProbe.h>
#include <tidecast/platform/runtime/DispatchQueue.h>

namespace probetest {

class Lines : public ZMNOutputDelegate {
public:
    void write(const std::string& line) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
    }
    std::vector<std::string> all() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    std::string joined() const {
        std::string text;
        for (const auto& l : all()) text += l;
        return text;
    }
    size_t count() const { return all().size(); }
    bool contains(const std::string& text) const { return joined().find(text) != std::string::npos; }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The one result a completion handler gets.
template <class Result>
class Awaited {
public:
    std::function<void(const Result&)> handler() {
        auto state = state_;
        return [state](const Result& r) {
            std::lock_guard<std::mutex> lock(state->mutex);
            ++state->calls;
            state->onMain = platform::DispatchQueue::isMainThread();
            state->value.emplace(r);
        };
    }
    // Waits (generously) for the result.
    std::optional<Result> wait(std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
        testsupport::waitFor([&] { return arrived(); }, timeout);
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->value;
    }
    bool arrived() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->value.has_value();
    }
    int calls() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->calls;
    }
    bool onMainQueue() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->onMain;
    }

private:
    struct State {
        std::mutex mutex;
        std::optional<Result> value;
        int calls = 0;
        bool onMain = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Short waits for answers that come from the kernel in microseconds, so silent peers cost
// little; `forever` for waits that only stop() may end.
ZMNProbeTimings quickTimings();
inline constexpr std::chrono::hours kForever{1};

// Installs timings for one test and puts the previous ones back afterwards.
class ScopedTimings {
public:
    explicit ScopedTimings(const ZMNProbeTimings& timings) : saved_(ZMNProbeTimings::current()) {
        ZMNProbeTimings::setCurrent(timings);
    }
    ~ScopedTimings() { ZMNProbeTimings::setCurrent(saved_); }

private:
    ZMNProbeTimings saved_;
};

// The routed network around the process's namespace; null with the reason when the tests
// cannot have one (not root).
testpeers::RoutedNetwork* routedNetwork(std::string* whyNot);
// The process runs in its own namespace (name lookups cannot leave the machine).
bool inPrivateNetwork();

}  // namespace probetest

#define REQUIRE_ROUTED_NETWORK(var)                                                        \
    std::string var##_why;                                                                 \
    testpeers::RoutedNetwork* var = probetest::routedNetwork(&var##_why);                  \
    if (!var) GTEST_SKIP() << "needs a routed network of namespaces (root): " << var##_why
