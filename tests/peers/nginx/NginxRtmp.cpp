/*
 * Runs a private RTMP server for tests. It finds the server program and its RTMP module, writes a
 * configuration into a fresh temporary directory with ports chosen for this instance, then forks
 * and execs the server in the foreground. The server counts as started once its /stat page answers
 * 200. pid_ holds the master's pid while it runs and -1 otherwise; stop, kill and restart act on
 * it, and restart keeps the same directory and ports. Tests read state through a small loopback
 * HTTP client and substring searches in the stat XML.
 */
#include "NginxRtmp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace testpeers {

namespace {

const char* const kNginx[] = {"/usr/sbin/nginx", "/usr/bin/nginx"};
const char* const kModule[] = {"/usr/lib/nginx/modules/ngx_rtmp_module.so",
                               "/usr/share/nginx/modules/ngx_rtmp_module.so"};

// Returns the first readable path, or an empty string when none is readable, which available()
// treats as missing.
std::string firstExisting(const char* const* paths, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (::access(paths[i], R_OK) == 0) return paths[i];
    }
    return {};
}

std::string nginxBinary() { return firstExisting(kNginx, 2); }
std::string rtmpModule() { return firstExisting(kModule, 2); }

// The key is placed inside a quoted string in the configuration. "abc-1" passes, while "a b" or an
// empty key does not.
bool safeKey(const std::string& key) {
    if (key.empty()) return false;
    for (char c : key) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
    }
    return true;
}

std::string config(const std::string& dir, const std::string& module, uint16_t rtmp, uint16_t http,
                   const std::string& key) {
    const std::string port = std::to_string(rtmp);
    const std::string hport = std::to_string(http);
    std::string c;
    c += "load_module " + module + ";\n";
    // Workers must be able to write the record directory; as root they would run as nobody.
    if (::geteuid() == 0) c += "user root;\n";
    // "daemon off" keeps the master as the forked child, so pid_ is its pid and waitpid can reap
    // it.
    c += "daemon off;\nworker_processes 1;\n";
    c += "pid " + dir + "/nginx.pid;\n";
    c += "error_log " + dir + "/logs/error.log info;\n";
    c += "events { worker_connections 256; }\n";
    c += "rtmp {\n";
    c += "  access_log " + dir + "/logs/rtmp-access.log;\n";
    c += "  server {\n";
    c += "    listen 127.0.0.1:" + port + ";\n";
    c += "    chunk_size 4096;\n";
    c += "    application live { live on; record all; record_path " + dir + "/rec; record_unique off; }\n";
    c += "    application auth { live on; notify_method get; on_publish http://127.0.0.1:" + hport + "/on_publish; }\n";
    c += "    application closed { live on; deny publish all; }\n";
    // A publisher that comes back after losing its link: the recording goes on in the same
    // file, and a link that died without a word is dropped once it stayed idle.
    c += "    application resume { live on; record all; record_path " + dir + "/rec; record_unique off; "
         "record_append on; drop_idle_publisher " + std::to_string(NginxRtmp::kIdlePublisherSeconds) + "s; }\n";
    c += "  }\n}\n";
    c += "http {\n";
    c += "  access_log " + dir + "/logs/access.log;\n";
    c += "  client_body_temp_path " + dir + "/tmp/body;\n  proxy_temp_path " + dir + "/tmp/proxy;\n";
    c += "  fastcgi_temp_path " + dir + "/tmp/fcgi;\n  uwsgi_temp_path " + dir + "/tmp/uwsgi;\n";
    c += "  scgi_temp_path " + dir + "/tmp/scgi;\n";
    c += "  server {\n";
    c += "    listen 127.0.0.1:" + hport + ";\n";
    c += "    location /stat { rtmp_stat all; }\n";
    c += "    location /on_publish { if ($arg_key = \"" + key + "\") { return 204; } return 403; }\n";
    c += "  }\n}\n";
    return c;
}

bool exited(pid_t pid, int* status) {
    pid_t rc;
    do {
        rc = ::waitpid(pid, status, WNOHANG);
    } while (rc < 0 && errno == EINTR);
    // The child was reaped now, or ECHILD says it was already reaped; both count as exited.
    return rc == pid || (rc < 0 && errno == ECHILD);
}

}  // namespace

bool NginxRtmp::available(std::string* why) {
    std::string missing;
    if (nginxBinary().empty()) missing = "nginx is not installed (package nginx)";
    else if (rtmpModule().empty()) missing = "the nginx RTMP module is not installed (package libnginx-mod-rtmp)";
    if (why) *why = missing;
    return missing.empty();
}

NginxRtmp::NginxRtmp() : NginxRtmp(Options{}) {}

NginxRtmp::NginxRtmp(Options options) : options_(std::move(options)) {
    std::string why;
    if (!available(&why)) throw std::runtime_error(why);
    if (!safeKey(options_.publishKey)) throw std::runtime_error("publish key must be letters, digits, '-' or '_'");
    // A port that was free when chosen can be taken before nginx binds it; try again then.
    std::string failure;
    // Up to five tries, each with a new directory and new ports. A failure other than a port clash
    // ends the loop at once.
    for (int attempt = 0; attempt < 5; ++attempt) {
        dir_ = std::make_unique<testsupport::TempDir>("tidecast-nginx");
        const std::string dir = dir_->path();
        for (const char* sub : {"/rec", "/logs", "/tmp"}) ::mkdir((dir + sub).c_str(), 0700);
        rtmpPort_ = testsupport::freePort();
        do {
            httpPort_ = testsupport::freePort();
        } while (httpPort_ == rtmpPort_);
        testsupport::writeFile(dir + "/nginx.conf", config(dir, rtmpModule(), rtmpPort_, httpPort_, options_.publishKey));
        if (launch(&failure)) return;
        if (failure.find("Address already in use") == std::string::npos) break;
    }
    throw std::runtime_error("nginx did not start: " + failure);
}

NginxRtmp::~NginxRtmp() { stop(); }

void NginxRtmp::kill() {
    if (pid_ <= 0) return;
    // The workers first: they hold the connections, and a worker whose master died goes on.
    std::ifstream children("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
    // The master's children are listed in /proc; each gets SIGKILL before the master does.
    for (pid_t child; children >> child;) ::kill(child, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

void NginxRtmp::restart() {
    kill();
    // The ports may be held a moment longer by workers the kernel is still tearing down.
    std::string failure;
    // Stops waiting when launch succeeds or fails for a reason other than a busy port. pid_ <= 0
    // below tells these apart: a bad module makes started true but leaves pid_ at -1.
    const bool started = testsupport::waitFor(
        [&] { return launch(&failure) || failure.find("Address already in use") == std::string::npos; },
        std::chrono::seconds(30));
    if (!started || pid_ <= 0) throw std::runtime_error("nginx did not start again: " + failure);
}

bool NginxRtmp::launch(std::string* failure) {
    const std::string dir = dir_->path();
    const std::string conf = dir + "/nginx.conf";
    const std::string binary = nginxBinary();
    const std::string errorLogPath = dir + "/logs/error.log";
    const std::string outPath = dir + "/logs/stdout.log";
    // "-e" sends early errors to the same error.log that errorLog() and the failure text read.
    const std::vector<std::string> args = {binary, "-p", dir + "/", "-c", conf, "-e", errorLogPath};
    // The argument list is built before the fork: until it execs, the child of this
    // multi-threaded process must not allocate (another thread may have held the allocator's
    // lock at the fork).
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) {
        *failure = "fork failed";
        return false;
    }
    if (pid_ == 0) {
        // The server goes when the test process goes, however it ends.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The server's output goes to stdout.log, which launch adds to the failure text.
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        const int in = ::open("/dev/null", O_RDONLY);
        if (in >= 0) ::dup2(in, 0);
        ::execv(argv[0], argv.data());
        // If execv fails, _exit ends the child without running the parent's atexit handlers or
        // flushing its streams.
        _exit(127);
    }

    int status = 0;
    const bool ready = testsupport::waitFor(
        [&] {
            // A server that quits early ends the wait at once instead of after 30 s.
            if (exited(pid_, &status)) return true;
            int http = 0;
            httpGet("/stat", &http);
            return http == 200;
        },
        std::chrono::seconds(30));
    // If exited() already reaped the server during the wait, this call sees ECHILD and also
    // reports it as exited.
    if (ready && !exited(pid_, &status)) return true;
    *failure = errorLog() + testsupport::readFile(outPath);
    if (!ready) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        *failure += "\n(no answer on the stat page within 30 s)";
    }
    pid_ = -1;
    return false;
}

void NginxRtmp::stop() {
    if (pid_ <= 0) return;
    int status = 0;
    ::kill(pid_, SIGTERM);
    // Ten seconds for a clean exit after SIGTERM, then SIGKILL.
    if (!testsupport::waitFor([&] { return exited(pid_, &status); }, std::chrono::seconds(10))) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
}

std::string NginxRtmp::rtmpUrl(const std::string& app, const std::string& stream) const {
    return "rtmp://127.0.0.1:" + std::to_string(rtmpPort_) + "/" + app + "/" + stream;
}

std::string NginxRtmp::httpGet(const std::string& path, int* status) const {
    // Reset first, so every early return reports status 0.
    if (status) *status = 0;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    // Five-second send and receive timeouts keep a hung server from blocking the test.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(httpPort_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string response;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        // HTTP/1.0 with Connection: close lets the loop below read until the server closes.
        const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buf[8192];
            for (;;) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                response.append(buf, static_cast<size_t>(n));
            }
        }
    }
    ::close(fd);
    const size_t headerEnd = response.find("\r\n\r\n");
    if (response.compare(0, 5, "HTTP/") != 0 || headerEnd == std::string::npos) return {};
    const size_t space = response.find(' ');
    // Parses the number after the first space: "HTTP/1.1 200 OK" gives 200.
    if (status && space != std::string::npos) *status = std::atoi(response.c_str() + space + 1);
    return response.substr(headerEnd + 4);
}

std::string NginxRtmp::statXml() const {
    int status = 0;
    std::string body = httpGet("/stat", &status);
    return status == 200 ? body : std::string();
}

std::string NginxRtmp::streamStat(const std::string& app, const std::string& stream) const {
    const std::string xml = statXml();
    // Finds the application's name element, then the stream's name after it. A match past that
    // application's closing tag belongs to another application and gives empty.
    const size_t appAt = xml.find("<name>" + app + "</name>");
    if (appAt == std::string::npos) return {};
    const size_t appEnd = xml.find("</application>", appAt);
    const size_t at = xml.find("<name>" + stream + "</name>", appAt + 1);
    if (at == std::string::npos || (appEnd != std::string::npos && at > appEnd)) return {};
    const size_t end = xml.find("</stream>", at);
    // The slice runs from the stream's name to its closing tag, or to the end when no tag follows.
    return xml.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

bool NginxRtmp::isPublishing(const std::string& app, const std::string& stream) const {
    return streamStat(app, stream).find("<publishing/>") != std::string::npos;
}

bool NginxRtmp::waitForPublisher(const std::string& app, const std::string& stream,
                                 std::chrono::milliseconds timeout) const {
    return testsupport::waitFor([&] { return isPublishing(app, stream); }, timeout);
}

// Same rec directory as record_path in the configuration, with the file named after the stream.
std::string NginxRtmp::recordingPath(const std::string& stream) const { return dir_->path() + "/rec/" + stream + ".flv"; }

std::string NginxRtmp::errorLog() const { return testsupport::readFile(dir_->path() + "/logs/error.log"); }

}  // namespace testpeers
