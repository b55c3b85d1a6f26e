#pragma once
// A private nginx with Debian's RTMP module, started per test on free loopback ports from a
// configuration written at run time into its own temporary directory (pid file, logs, temp
// and record directories), and stopped by pid. Each test process gets its own server, so
// tests using it can run in parallel.
//
// Applications:
//   live    plain live publishing, every stream recorded ("record all") to <rec>/<stream>.flv
//   auth    publishing checked by an on_publish hook: allowed only with "?key=<publishKey()>"
//   closed  "deny publish all"
//   resume  like live, but a publisher that comes back appends to its recording, and one that
//           sent nothing for kIdlePublisherSeconds is dropped (until then its stream name is
//           taken: another publisher of it meets "NetStream.Publish.BadName")
// and an HTTP server with the rtmp_stat page at /stat.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "TestSupport.h"

namespace testpeers {

class NginxRtmp {
public:
    static constexpr const char* kLiveApp = "live";
    static constexpr const char* kAuthApp = "auth";
    static constexpr const char* kClosedApp = "closed";
    static constexpr const char* kResumeApp = "resume";
    static constexpr int kIdlePublisherSeconds = 3;

    struct Options {
        std::string publishKey = "tidecast-test-key";  // letters, digits, '-' and '_' only
    };

    // True when nginx and its RTMP module are installed; otherwise `why` says what is missing.
    static bool available(std::string* why = nullptr);

    // Starts the server and waits until it answers; throws std::runtime_error (with the
    // error log) when it cannot.
    NginxRtmp();
    explicit NginxRtmp(Options options);
    ~NginxRtmp();
    NginxRtmp(const NginxRtmp&) = delete;
    NginxRtmp& operator=(const NginxRtmp&) = delete;

    uint16_t rtmpPort() const { return rtmpPort_; }
    uint16_t httpPort() const { return httpPort_; }
    pid_t pid() const { return pid_; }
    const std::string& publishKey() const { return options_.publishKey; }

    // "rtmp://127.0.0.1:<port>/<app>/<stream>"
    std::string rtmpUrl(const std::string& app, const std::string& stream) const;

    // The rtmp_stat XML (empty when the page cannot be fetched).
    std::string statXml() const;
    // What the stat page says of `stream` of `app` (its clients, and the <meta> that the
    // publisher's onMetaData and sequence headers gave); empty when it is not listed.
    std::string streamStat(const std::string& app, const std::string& stream) const;
    // True once the stat page lists `stream` of `app` with a publishing client.
    bool isPublishing(const std::string& app, const std::string& stream) const;
    bool waitForPublisher(const std::string& app, const std::string& stream,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Body of GET <path> on the HTTP port; `status` gets the HTTP status (0 on failure).
    std::string httpGet(const std::string& path, int* status = nullptr) const;

    // Where the live application records a stream (complete once the publisher left).
    std::string recordingPath(const std::string& stream) const;
    const std::string& directory() const { return dir_->path(); }
    std::string errorLog() const;

    // Stops the server (TERM, then KILL if it does not go); called by the destructor.
    void stop();
    // Kills every nginx process at once, as a crash would: its connections end without a
    // word, and what it was recording stays as far as it got.
    void kill();
    // A kill, then the server again on the same ports and directories: a recording of the
    // live application starts afresh, one of the resume application goes on in its file.
    // Throws std::runtime_error when the server does not come back.
    void restart();

private:
    bool launch(std::string* failure);

    Options options_;
    std::unique_ptr<testsupport::TempDir> dir_;
    uint16_t rtmpPort_ = 0;
    uint16_t httpPort_ = 0;
    pid_t pid_ = -1;
};

}  // namespace testpeers
