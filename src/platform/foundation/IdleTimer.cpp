#include "platform/foundation/IdleTimer.h"

#include <cstdint>
#include <mutex>

namespace platform {

namespace {

struct State {
    // Guards the count; the handler runs under `deliver` so changes reach it in order.
    std::mutex count;
    uint64_t holds = 0;
    std::mutex deliver;
    std::function<void(bool)> handler;
    bool told = false;  // the value the handler heard last
};

State& state() {
    static State* s = new State();  // never destroyed: holds may go after static destruction
    return *s;
}

// Brings the handler up to date with the count.
void tell() {
    State& s = state();
    std::lock_guard<std::mutex> deliver(s.deliver);
    bool disabled = false;
    {
        std::lock_guard<std::mutex> lock(s.count);
        disabled = s.holds > 0;
    }
    if (disabled == s.told) return;
    s.told = disabled;
    if (s.handler) s.handler(disabled);
}

}  // namespace

IdleTimer::Hold::~Hold() {
    {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.count);
        --s.holds;
    }
    tell();
}

std::shared_ptr<IdleTimer::Hold> IdleTimer::disable() {
    std::shared_ptr<Hold> hold(new Hold());
    {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.count);
        ++s.holds;
    }
    tell();
    return hold;
}

bool IdleTimer::isDisabled() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.count);
    return s.holds > 0;
}

void IdleTimer::setHandler(std::function<void(bool disabled)> handler) {
    State& s = state();
    {
        std::lock_guard<std::mutex> deliver(s.deliver);
        s.handler = std::move(handler);
        s.told = false;
    }
    tell();
}

}  // namespace platform
