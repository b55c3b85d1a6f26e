#pragma once
// The statistics report uploader. It observes the records the QoS recorders post, turns each
// into one report line and uploads the lines gzip-compressed over HTTPS along two paths:
//
//  - real time: stream-start, stream and stream-end lines go to an in-memory buffer of at most
//    5120 bytes (a stream-end line is always taken and sent at once), sent every report
//    interval to <reportURL>/raw/log/stream-v5; a failed batch is dropped;
//  - persisted: stream-start, stream-end, network-change and audio-interruption lines are
//    appended, on the posting thread, to a ring of files log.1 ... log.100 (64 KiB each; a
//    longer single line gets a file of its own) in Documents/Rova_QOS_Log, with the four
//    positions of reader and writer in index.json; one file, or the unsent rest of the file
//    being written, goes to <reportURL>/raw/log/misc-v5 every log interval, and stays on disk
//    until a reply succeeds.
//
// The ring never overwrites lines not yet uploaded: when the next file is still the
// uploader's, new lines are refused (writeArray returns an error). Every file stays a
// sequence of whole lines (a failed write is cut back), the uploader never reads beyond the
// last whole line written, and a missing or damaged file or index never stalls the ring:
// positions are checked against the files, a missing file is skipped, and an index that
// does not parse or holds values out of range is rebuilt from the log files on disk (oldest
// file first by modification time; a line may then be sent twice, never lost).
//
// A successful reply ({"reportInterval": n, "sampleInterval": m}, integers) sets the
// intervals, each clamped: real-time 30..120 s else 60; persisted 30..600 s else 120; sample
// 10..60 s else 30 (real-time replies only). A new sample interval is posted, on the upload
// queue, as RVQosStreamSampleIntevalNotification with the manager as sender and userInfo
// {"sampleInterval": uint64_t seconds}.
//
// With the report service off (an empty reportURL in the settings record) nothing is written
// or sent. With setEnable(false) the persisted path neither writes nor sends; the real-time
// path goes on. Timers run on the main queue; uploads run one at a time on the upload queue
// with synchronous requests bounded by 10 s.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <tidecast/platform/foundation/HttpClient.h>
#include <tidecast/platform/runtime/DispatchQueue.h>
#include <tidecast/platform/runtime/Error.h>
#include <tidecast/platform/runtime/NotificationCenter.h>
#include <tidecast/platform/runtime/Subscription.h>
#include "platform/runtime/Timer.h"
#include "report/RVQoSRecord.h"

inline constexpr const char* RVQosStreamSampleIntevalNotification = "rova.notification.qos.sampple_interval";
inline constexpr const char* kRVQosSampleIntervalKey = "sampleInterval";

// Errors of the persisted path that are not the file system's own.
inline constexpr const char* kRVStreamReportErrorDomain = "rova.report.qos";
enum RVStreamReportError : long {
    kRVStreamReportFilesFull = -1,  // every file of the ring still holds unsent lines
};

// Reader and writer of the ring: file numbers 1..100 and byte offsets.
struct RVReportRingPosition {
    int64_t readFileIndex = 1;
    int64_t readFilePosition = 0;
    int64_t writeFileIndex = 1;
    int64_t writeFilePosition = 0;
    bool operator==(const RVReportRingPosition&) const = default;
};

class RVStreamReportManager : public std::enable_shared_from_this<RVStreamReportManager> {
public:
    static constexpr size_t kRealDataCapacity = 5120;
    static constexpr int64_t kFileCount = 100;
    static constexpr int64_t kFileLimit = 65536;
    static constexpr uint64_t kDefaultSampleInterval = 30;
    static constexpr uint64_t kDefaultRealDataReportInterval = 60;
    static constexpr uint64_t kDefaultLogReportInterval = 120;

    struct Options {
        std::string directory;               // empty: <Documents>/Rova_QOS_Log
        platform::HttpClientPtr httpClient;  // null: the shared client
    };

    // Starts observing the records and both timers; enabled.
    static std::shared_ptr<RVStreamReportManager> create(Options options);
    static std::shared_ptr<RVStreamReportManager> create() { return create(Options{}); }
    ~RVStreamReportManager();
    RVStreamReportManager(const RVStreamReportManager&) = delete;
    RVStreamReportManager& operator=(const RVStreamReportManager&) = delete;

    bool enable() const { return enable_.load(); }
    bool isEnable() const { return enable(); }
    void setEnable(bool enable) { enable_.store(enable); }
    // Seconds between two stream records.
    uint64_t sampleInterval() const { return sampleInterval_.load(); }
    void setSampleInterval(uint64_t seconds) { sampleInterval_.store(seconds); }
    uint64_t realDataReportInterval() const { return realDataReportInterval_.load(); }
    uint64_t logReportInterval() const { return logReportInterval_.load(); }
    bool isSendingData() const { return isSendingData_.load(); }

    // The directory of the ring (the Documents folder is asked for only here, so a manager
    // whose service is off creates nothing) and its index file.
    std::string qosDirPath() const;
    std::string indexFilePath() const;
    std::string logFilePath(int64_t index) const;
    // The ring's positions (read from the index on first use).
    RVReportRingPosition ringPosition();

    // Appends the record's line to the ring (persisted path). Null when written or when the
    // persisted path is off; the error otherwise (the line is dropped).
    platform::ErrorPtr writeArray(const RVQoSRecord& record);
    // Adds the record's line to the real-time buffer (on its queue); with `isSend` it is
    // always taken and the buffer is sent at once.
    void realDataAppendData(const RVQoSRecord& record, bool isSend);
    // Sends the real-time buffer (when not empty).
    void sendRealData();
    // Sends the next persisted batch, unless one is under way.
    void sendLog();

    const platform::DispatchQueuePtr& realDataQueue() const { return realDataQueue_; }
    const platform::DispatchQueuePtr& sendQueue() const { return sendQueue_; }

private:
    explicit RVStreamReportManager(Options options);
    void observe();
    void setupRealDataTimer();
    void setupLogTimer();
    void handlePersistNotification(const platform::Notification& note);
    void handleRealTimeNotification(const platform::Notification& note);

    void takeRealDataAndSend();  // on realDataQueue
    void uploadRealData(std::vector<uint8_t> batch);  // on sendQueue
    void sendLogOnQueue();  // on sendQueue
    platform::HttpResult upload(const std::string& url, const std::vector<uint8_t>& gzipBody);

    // ---- the ring; every *Locked member runs under ioMutex_ ----------------------------
    void loadRingLocked();
    RVReportRingPosition recoverRingLocked();
    bool normalizeWriterLocked();
    bool normalizeReaderLocked();
    platform::ErrorPtr writeIndexLocked();
    platform::ErrorPtr writeLineLocked(const std::string& line);

    const std::string directory_;
    const platform::HttpClientPtr httpClient_;
    const platform::DispatchQueuePtr realDataQueue_;
    const platform::DispatchQueuePtr sendQueue_;

    std::atomic<bool> enable_{true};
    std::atomic<bool> isSendingData_{false};
    std::atomic<uint64_t> sampleInterval_{kDefaultSampleInterval};
    std::atomic<uint64_t> realDataReportInterval_{kDefaultRealDataReportInterval};
    std::atomic<uint64_t> logReportInterval_{kDefaultLogReportInterval};

    std::mutex ioMutex_;
    RVReportRingPosition ring_;
    bool ringLoaded_ = false;

    std::vector<uint8_t> realData_;  // realDataQueue only

    std::mutex timersMutex_;
    platform::TimerPtr realDataTimer_;
    platform::TimerPtr logTimer_;
    std::vector<platform::Subscription> observers_;
};
