#pragma once
// RAII handle for a registration (notification observer, property observer): removing it,
// or destroying it, ends the registration. Movable, not copyable.
#include <functional>
#include <utility>

#include <tidecast/Export.h>

namespace platform {

class TIDECAST_API Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> remover) : remover_(std::move(remover)) {}
    ~Subscription() { remove(); }
    Subscription(Subscription&& o) noexcept : remover_(std::exchange(o.remover_, nullptr)) {}
    Subscription& operator=(Subscription&& o) noexcept {
        if (this != &o) {
            remove();
            remover_ = std::exchange(o.remover_, nullptr);
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    void remove() {
        if (auto r = std::exchange(remover_, nullptr)) r();
    }
    bool active() const { return static_cast<bool>(remover_); }

private:
    std::function<void()> remover_;
};

}  // namespace platform
