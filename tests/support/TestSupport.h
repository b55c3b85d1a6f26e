#pragma once
// Small helpers every test uses: waiting on an event with a generous bound, free loopback
// ports, private temporary folders and running helper programs.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// Polls `pred` until it holds or `timeout` passes; returns the last value of `pred`.
// Use for events that have no hook; the bound is generous, never a timing assertion.
bool waitFor(const std::function<bool()>& pred,
             std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A TCP (or UDP) port on 127.0.0.1 that was free when asked. Ports are handed out from
// per-process ranges so parallel test processes do not race for the same number.
uint16_t freePort(bool udp = false);

// Runs `work` on a thread of its own until join() or the destructor, which set `stop` (what
// `work` watches) and wait for it: also when a failed assertion leaves the test early.
class BackgroundThread {
public:
    BackgroundThread(std::atomic<bool>& stop, std::function<void()> work) : stop_(stop), thread_(std::move(work)) {}
    ~BackgroundThread() { join(); }
    BackgroundThread(const BackgroundThread&) = delete;
    BackgroundThread& operator=(const BackgroundThread&) = delete;
    void join() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool>& stop_;
    std::thread thread_;
};

// A fresh directory under $TMPDIR (or /tmp), removed with its content when the object dies.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "tidecast-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Runs a program (argv[0] looked up in PATH) and returns its exit status; stdout and
// stderr are captured into `output` when given. No shell is involved. `peakKilobytes`, when
// given, receives the program's peak resident memory (the kernel's maximum RSS).
int runProgram(const std::vector<std::string>& argv, std::string* output = nullptr,
               std::chrono::milliseconds timeout = std::chrono::seconds(120), long* peakKilobytes = nullptr);

// A program running beside the test (argv[0] looked up in PATH, no shell), its standard
// output and error collected as they come. The destructor kills it if it still runs.
class ChildProgram {
public:
    // Throws std::runtime_error when it cannot be started.
    explicit ChildProgram(const std::vector<std::string>& argv);
    ~ChildProgram();
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    // What it wrote so far.
    std::string output() const;
    void signal(int sig) const;
    // Waits until it has ended (SIGKILL once `timeout` passed) and has closed its output;
    // its exit status, or 128 + the signal that ended it.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(120));
    // Once it has ended: its peak resident memory (the kernel's maximum RSS).
    long peakKilobytes() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Runs `work` in a fresh copy of this test program, which then exits normally. `afterExit`
// is registered as an exit handler before `work` runs, so it runs after every handler
// registered meanwhile (the library's wind-down among them), where the exit handlers of other
// libraries and the static destructors would run; it ends the process with a non-zero status
// when it finds something wrong. Expects status 0 and `said` on standard error.
void expectCleanExit(void (*afterExit)(), const std::function<void()>& work, const std::string& said);
// The same, and standard error shows no line the library logged at error level ("[E]").
void expectQuietExit(void (*afterExit)(), const std::function<void()>& work, const std::string& said);

bool programExists(const std::string& name);
bool isRoot();

// Puts the calling thread in the real-time (FIFO) scheduling class where the process may
// (root): a test's stand-in for a network link or a peer that must keep its pace (a proxy, a
// reader that drains a socket) then is not starved for seconds by a machine busy with other
// tests, which would make a live link look dead. False, leaving the thread as it was, where
// the process may not. The thread must block or sleep between its steps.
bool keepPaceUnderLoad();
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

}  // namespace testsupport
