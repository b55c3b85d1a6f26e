#pragma once
// The device's idle timer (screen blanking, system sleep) as the library may hold it off while
// it streams. Linux has no such switch that a library may flip on its own, so by default a
// hold changes nothing; a host that wants it (a screensaver or sleep inhibitor) installs a
// handler, which hears `true` when the first hold is taken and `false` when the last one goes.
//
// Holds are counted across every session of the process: one session that stops does not
// wake the idle timer while another still streams.
//
// Thread-safe. The handler is called in the order of the changes, never twice in a row with
// the same value, under a lock of its own: it must not take or drop holds itself.
#include <functional>
#include <memory>

namespace platform {

class IdleTimer {
public:
    // Releases its hold when the last copy goes.
    class Hold {
    public:
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        friend class IdleTimer;
        Hold() = default;
    };

    // Keeps the idle timer off while the returned hold lives.
    static std::shared_ptr<Hold> disable();
    // Whether any hold is taken.
    static bool isDisabled();
    // Installs (or, with nullptr, removes) the host's handler; a new handler hears the
    // current state at once when holds are taken.
    static void setHandler(std::function<void(bool disabled)> handler);
};

}  // namespace platform
