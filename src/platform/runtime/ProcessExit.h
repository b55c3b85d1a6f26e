#pragma once
// The library's threads and the end of the process. A normal exit (a return from main, exit())
// runs the exit handlers of every library the process loaded and then the static destructors;
// a thread of ours still at work by then would use what they tear down (Mesa's EGL displays,
// OpenSSL's locks). So, before any of those, the library winds its own threads down:
//  1. the dispatch queues stop taking work: a task that is running finishes (a sync task it
//     waits for still runs), queued tasks that did not start never do;
//  2. what would keep a running task from finishing is ended (endAtExit): a task that runs
//     until told to stop (a watcher blocked in poll) is told, a connection still open is
//     closed as a stop closes it (which also ends a connect or a send waiting on it);
//  3. the process-wide engines registered here are stopped and their threads joined, in the
//     order registered (the HTTP client's worker, which ends what is in flight as cancelled;
//     the audio engines' render threads);
//  4. the timer thread is stopped and joined: no timer fires any more;
//  5. once the running tasks have ended, every queue worker is joined. Afterwards a sync
//     call runs its task on the calling thread and an async one is kept unrun.
// A task still running after kQuiesceBound is left to finish on its own (its thread is not
// joined) rather than holding the exit forever; that is a fault, logged at error level.
//
// Exit handlers run in the reverse order of their registration, so the wind-down is
// registered again right after each library that adds exit handlers of its own is set up
// (armAfterLibraryInit); it then runs before every handler registered until then. A
// std::quick_exit or _Exit runs none of it.
#include <chrono>
#include <functional>
#include <memory>

namespace platform::ProcessExit {

inline constexpr std::chrono::seconds kQuiesceBound{10};

// Registers the wind-down as an exit handler (once more): call it after setting up a
// library that registers exit handlers.
void armAfterLibraryInit();
// Registers it the first time only: the runtime calls it as it starts its first thread, so
// that a process that never sets up such a library still winds the library's threads down.
void armForLibraryThreads();
// A process-wide engine's stop; it must return only once the engine's thread has ended.
void addEngineStop(std::function<void()> stop);
// Registers what ends something that would hold the wind-down (step 2): called once, on the
// exiting thread, unless the returned handle was dropped before the wind-down began (it may
// be dropped from any thread, also from inside `end`). `end` may run just after its handle
// went, so it holds what it ends weakly. Null when the wind-down has begun already: the
// caller must then not start what `end` would have ended.
using EndAtExit = std::shared_ptr<void>;
[[nodiscard]] EndAtExit endAtExit(std::function<void()> end);
// True once the wind-down has begun.
bool exiting();
// The wind-down itself; runs once (later calls return at once). Tests call it from a child
// process to show what an exit does.
void windDown();

}  // namespace platform::ProcessExit
