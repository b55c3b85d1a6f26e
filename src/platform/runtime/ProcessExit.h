#pragma once
// The library's threads and the end of the process. A normal exit (a return from main, exit())
// runs the exit handlers of every library the process loaded and then the static destructors;
// a thread of ours still at work by then would use what they tear down (Mesa's EGL displays,
// OpenSSL's locks). So, before any of those, the library winds its own threads down:
//  1. the dispatch queues stop taking work: a task that is running finishes (a sync task it
//     waits for still runs), queued tasks that did not start never do;
//  2. the process-wide engines registered here are stopped and their threads joined, in the
//     order registered (the HTTP client's worker, which ends what is in flight as cancelled;
//     the audio engines' render threads);
//  3. the timer thread is stopped and joined: no timer fires any more;
//  4. once the running tasks have ended, every queue worker is joined. Afterwards a sync
//     call runs its task on the calling thread and an async one is kept unrun.
// A task still running after kQuiesceBound is left to finish on its own (its thread is not
// joined) rather than holding the exit forever.
//
// Exit handlers run in the reverse order of their registration, so the wind-down is
// registered again right after each library that adds exit handlers of its own is set up
// (armAfterLibraryInit); it then runs before every handler registered until then. A
// std::quick_exit or _Exit runs none of it.
#include <chrono>
#include <functional>

namespace platform::ProcessExit {

inline constexpr std::chrono::seconds kQuiesceBound{10};

// Registers the wind-down as an exit handler (once more): call it after setting up a
// library that registers exit handlers.
void armAfterLibraryInit();
// A process-wide engine's stop; it must return only once the engine's thread has ended.
void addEngineStop(std::function<void()> stop);
// True once the wind-down has begun.
bool exiting();
// The wind-down itself; runs once (later calls return at once). Tests call it from a child
// process to show what an exit does.
void windDown();

}  // namespace platform::ProcessExit
