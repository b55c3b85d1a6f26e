/*
 * Process, file and timing helpers for tests on POSIX. ChildProgram forks and execs a program with
 * stdout and stderr on one pipe, stdin from /dev/null; a reader thread collects that output into
 * State, which it shares by shared_ptr, until end of file, while wait() reaps the child, records
 * exit status and peak memory, and joins or detaches the reader. runProgram wraps one start and
 * wait. The death-test helpers run work in a gtest exit test and match its standard error.
 * freePort, waitFor, TempDir and the file helpers are independent.
 */
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

// The pause doubles from 1 ms while below 20, so waits go 1, 2, 4, 8, 16, then 32 ms each; at the
// deadline pred is tried once more.
bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(pause);
        if (pause < std::chrono::milliseconds(20)) pause *= 2;
    }
    return true;
}

namespace {
// A port counts as free only if a socket of that kind can bind to it on loopback; the socket is
// closed straight away.
bool portFree(uint16_t port, bool udp) {
    int fd = ::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}
}  // namespace

uint16_t freePort(bool udp) {
    // Spread processes over 20000..32000 by pid, then walk; below 32768 so QUIC's port
    // rule accepts every port this hands out.
    static std::atomic<uint32_t> next{0};
    // The pid picks a base in 20000..31999: pid 100 gives 3700, base 23700.
    uint32_t base = 20000 + (static_cast<uint32_t>(::getpid()) * 37u) % 12000u;
    for (int i = 0; i < 12000; ++i) {
        // Each call moves on 7 ports from the shared counter, wrapping within 12000: 23700, 23707,
        // 23714 for pid 100.
        uint32_t p = 20000 + (base - 20000 + next.fetch_add(1) * 7u) % 12000u;
        // Both TCP and UDP must be free, so the port serves either kind.
        if (portFree(static_cast<uint16_t>(p), udp) && portFree(static_cast<uint16_t>(p), !udp))
            return static_cast<uint16_t>(p);
    }
    throw std::runtime_error("no free loopback port");
}

TempDir::TempDir(const std::string& prefix) {
    const char* t = std::getenv("TMPDIR");
    // An empty TMPDIR is treated as unset; mkdtemp fills in the six X characters.
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/" + prefix + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // Removal errors are ignored so the destructor never throws.
    std::filesystem::remove_all(path_, ec);
}

// Owned jointly by the object and the reader thread, so a detached reader can still write here
// after the ChildProgram is gone.
struct ChildProgram::State {
    pid_t pid = -1;
    int status = -1;
    long peakKilobytes = 0;
    bool reaped = false;
    mutable std::mutex mutex;
    std::condition_variable closed;
    bool eof = false;
    std::string out;
    std::thread reader;
};

ChildProgram::ChildProgram(const std::vector<std::string>& argv) : state_(std::make_shared<State>()) {
    // Built before the fork: the child of a multi-threaded process may only make
    // async-signal-safe calls until it execs (an allocation there can wait forever on a lock
    // another thread held at the fork, as the sanitizers' allocators showed).
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int pipefd[2] = {-1, -1};
    // O_CLOEXEC keeps both pipe ends out of the exec'd program; dup2 copies made in the child do
    // not carry the flag.
    if (::pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        throw std::runtime_error("fork failed");
    }
    // In the child, stdout and stderr both go to the pipe's write end and stdin to /dev/null.
    if (pid == 0) {
        ::dup2(pipefd[1], 1);
        ::dup2(pipefd[1], 2);
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, 0);
        ::execvp(args[0], args.data());
        // Reached only when execvp fails; 127 is the status the caller then sees.
        _exit(127);
    }
    ::close(pipefd[1]);
    state_->pid = pid;
    state_->reader = std::thread([s = state_, fd = pipefd[0]] {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::lock_guard<std::mutex> lock(s->mutex);
            s->out.append(buf, static_cast<size_t>(n));
        }
        ::close(fd);
        std::lock_guard<std::mutex> lock(s->mutex);
        s->eof = true;
        s->closed.notify_all();
    });
}

ChildProgram::~ChildProgram() {
    // A child not yet waited for is killed and reaped so none outlives the object.
    if (!state_->reaped) {
        signal(SIGKILL);
        wait();
    }
}

std::string ChildProgram::output() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->out;
}

void ChildProgram::signal(int sig) const {
    // Only before reaping, so a pid the system may already have given to another process is never
    // signalled.
    if (!state_->reaped) ::kill(state_->pid, sig);
}

int ChildProgram::wait(std::chrono::milliseconds timeout) {
    auto& s = *state_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (!s.reaped) {
        int status = 0;
        struct rusage usage {};
        for (;;) {
            // Polled with WNOHANG every 5 ms; past the deadline the child gets SIGKILL and a
            // blocking wait.
            const pid_t rc = ::wait4(s.pid, &status, WNOHANG, &usage);
            if (rc == s.pid || (rc < 0 && errno != EINTR)) break;
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(s.pid, SIGKILL);
                while (::wait4(s.pid, &status, 0, &usage) < 0 && errno == EINTR) {}
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        s.reaped = true;
        s.peakKilobytes = usage.ru_maxrss;
        // Exit code 3 gives 3; a child killed by SIGKILL (9) gives 137.
        s.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
    // Its output ends once every process that inherited it has closed it; one that a
    // process it left behind keeps open is read on until then, without the caller.
    bool eof = false;
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        // Waits for the reader's end of file only until the same deadline the reaping used.
        eof = s.closed.wait_until(lock, deadline, [&] { return s.eof; });
    }
    // Joined when the output has ended, detached otherwise so wait() returns on time.
    if (s.reader.joinable()) {
        if (eof) {
            s.reader.join();
        } else {
            s.reader.detach();
        }
    }
    return s.status;
}

long ChildProgram::peakKilobytes() const { return state_->peakKilobytes; }

// Returns -1 when the pipe or fork fails, otherwise the status from wait().
int runProgram(const std::vector<std::string>& argv, std::string* output, std::chrono::milliseconds timeout,
               long* peakKilobytes) {
    int status = -1;
    try {
        ChildProgram child(argv);
        status = child.wait(timeout);
        if (output) *output = child.output();
        if (peakKilobytes) *peakKilobytes = child.peakKilobytes();
    } catch (const std::runtime_error&) {
        return -1;
    }
    return status;
}

bool programExists(const std::string& name) {
    const char* path = std::getenv("PATH");
    // Without PATH a fixed list of system directories is searched.
    std::stringstream ss(path ? path : "/usr/bin:/bin:/usr/sbin:/sbin");
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        if (::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    }
    // /usr/sbin is tried last even when PATH leaves it out.
    return ::access(("/usr/sbin/" + name).c_str(), X_OK) == 0;
}

bool isRoot() { return ::geteuid() == 0; }

// SCHED_FIFO needs privilege; without it the call fails and this returns false, leaving the thread
// unchanged.
bool keepPaceUnderLoad() {
    sched_param param{};
    param.sched_priority = 10;  // above every normal thread, far below the kernel's own
    return ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param) == 0;
}

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
}

namespace {

// Standard error that holds `said` and, unless errors are allowed, no error line.
class ExitOutput : public ::testing::MatcherInterface<const std::string&> {
public:
    ExitOutput(std::string said, bool errorsAllowed) : said_(std::move(said)), errorsAllowed_(errorsAllowed) {}
    bool MatchAndExplain(const std::string& err, ::testing::MatchResultListener* listener) const override {
        if (err.find(said_) == std::string::npos) {
            *listener << "without \"" << said_ << "\"";
            return false;
        }
        // " [E] " is the level label of an error line.
        if (!errorsAllowed_ && err.find(" [E] ") != std::string::npos) {
            *listener << "with an error line";
            return false;
        }
        return true;
    }
    void DescribeTo(std::ostream* os) const override {
        *os << "holds \"" << said_ << "\"" << (errorsAllowed_ ? "" : " and no error line");
    }

private:
    std::string said_;
    bool errorsAllowed_;
};

void expectExitSaying(void (*afterExit)(), const std::function<void()>& work, const std::string& said,
                      bool errorsAllowed) {
    // The threadsafe style runs the exit test in a freshly started copy of the test binary.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit(afterExit);
            work();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), ::testing::Matcher<const std::string&>(new ExitOutput(said, errorsAllowed)));
}

}  // namespace

// Error lines in standard error are allowed here.
void expectCleanExit(void (*afterExit)(), const std::function<void()>& work, const std::string& said) {
    expectExitSaying(afterExit, work, said, true);
}

// Fails if standard error holds any error line.
void expectQuietExit(void (*afterExit)(), const std::function<void()>& work, const std::string& said) {
    expectExitSaying(afterExit, work, said, false);
}

}  // namespace testsupport
