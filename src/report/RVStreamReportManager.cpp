/*
 * Routes QoS records down two upload paths. Stream start, periodic and end records are formatted
 * into an in-memory buffer owned by realDataQueue_, which a repeating timer or the stream-end
 * record hands to sendQueue_ as one gzipped POST. Start, end, audio-interrupt and network records
 * are also appended as lines to a ring of numbered log files whose reader and writer positions
 * live in index.json. sendLog uploads one file's unsent span per tick and advances the reader only
 * after a reply. ring_ is shared and guarded by ioMutex_ and loaded lazily; replies can change the
 * intervals, which rebuilds the timers on the main queue.
 */
#include "report/RVStreamReportManager.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "platform/runtime/LogTags.h"
#include <tidecast/platform/foundation/Application.h>
#include "platform/foundation/Files.h"
#include "platform/foundation/Json.h"
#include <tidecast/platform/foundation/Settings.h>
#include "platform/runtime/Log.h"
#include <tidecast/report/RVDataCompressor.h>
#include "report/RVReportService.h"
#include "report/RVStreamQoS.h"

namespace {

constexpr std::chrono::milliseconds kRequestTimeout{10000};
// Positions beyond this are not ours (a file holds 64 KiB, or one long line).
constexpr int64_t kMaxPosition = int64_t{1} << 40;

// Steps through the ring 1..kFileCount and wraps the last index back to 1: kFileCount goes to 1,
// and 7 goes to 8.
int64_t nextIndex(int64_t index) { return index >= RVStreamReportManager::kFileCount ? 1 : index + 1; }

platform::ErrorPtr posixError(int err, const std::string& what) {
    char buf[256];
    // The result is assigned to a const char*, so this is the strerror_r form that returns the
    // message pointer, which need not point into buf.
    const char* msg = ::strerror_r(err, buf, sizeof buf);
    return platform::Error::make(platform::files::kPOSIXErrorDomain, err, what + ": " + msg);
}

// Closes the descriptor on every return path, early error returns included; a failed open
// (negative fd) is not closed, and copying is deleted so the close happens once.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// pwrite takes an explicit offset and leaves the file offset alone, so each chunk goes to offset +
// done; short writes loop, EINTR retries, and any other error or a zero-byte write gives false.
bool writeAll(int fd, const char* data, size_t length, off_t offset) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::pwrite(fd, data + done, length - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::optional<struct stat> statOf(const std::string& path) {
    struct stat st {};
    // Any stat failure, a missing file included, gives nullopt.
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
}

// The file number of "log.N" (1..100), or nullopt.
std::optional<int64_t> logFileNumber(const std::string& name) {
    // The length bounds 5..7 allow one to three digits after "log.". A leading zero is refused so
    // that "log.01" cannot alias "log.1": "log.7" gives 7, while "log.0", "log.07" and "log.x"
    // give nullopt.
    if (name.rfind("log.", 0) != 0 || name.size() < 5 || name.size() > 7) return std::nullopt;
    int64_t n = 0;
    const char* b = name.data() + 4;
    const char* e = name.data() + name.size();
    auto [p, ec] = std::from_chars(b, e, n);
    if (ec != std::errc() || p != e || *b == '0' || n < 1 || n > RVStreamReportManager::kFileCount)
        return std::nullopt;
    return n;
}

bool validRing(const RVReportRingPosition& r) {
    auto index = [](int64_t i) { return i >= 1 && i <= RVStreamReportManager::kFileCount; };
    auto position = [](int64_t p) { return p >= 0 && p <= kMaxPosition; };
    if (!index(r.readFileIndex) || !index(r.writeFileIndex)) return false;
    if (!position(r.readFilePosition) || !position(r.writeFilePosition)) return false;
    return r.readFileIndex != r.writeFileIndex || r.readFilePosition <= r.writeFilePosition;
}

// The end of the last whole line within [from, to) of the file: the offset after the last
// LF there, or `from` when there is none.
int64_t lastLineEnd(const std::string& path, int64_t from, int64_t to) {
    // An empty range or a failed read gives `from`, so callers treat the span as holding no whole
    // line; from 100 with bytes "ab\ncd" finds LF at 2 and returns 103.
    if (to <= from) return from;
    auto bytes = platform::files::readRange(path, static_cast<uint64_t>(from), static_cast<size_t>(to - from));
    if (!bytes) return from;
    size_t lf = bytes->rfind('\n');
    return lf == std::string::npos ? from : from + static_cast<int64_t>(lf) + 1;
}

}  // namespace

// ---- creation -----------------------------------------------------------------------------

std::shared_ptr<RVStreamReportManager> RVStreamReportManager::create(Options options) {
    // The timers and observers capture weak_from_this, which is only usable once a shared_ptr owns
    // the object, so they are set up here rather than in the constructor.
    std::shared_ptr<RVStreamReportManager> m(new RVStreamReportManager(std::move(options)));
    m->setupRealDataTimer();
    m->setupLogTimer();
    m->observe();
    return m;
}

// A null httpClient falls back to the shared one. realData_ is only touched on realDataQueue_, and
// sendQueue_ serializes every upload.
RVStreamReportManager::RVStreamReportManager(Options options)
    : directory_(std::move(options.directory)),
      httpClient_(options.httpClient ? options.httpClient : platform::HttpClient::shared()),
      realDataQueue_(platform::DispatchQueue::create("com.rova.qos.realData.queue")),
      sendQueue_(platform::DispatchQueue::create("com.rova.qos.send.queue")) {}

// Timer and observer callbacks hold only weak references, so dropping the registrations and
// cancelling the timers is enough to stop further calls.
RVStreamReportManager::~RVStreamReportManager() {
    observers_.clear();
    std::lock_guard lock(timersMutex_);
    if (realDataTimer_) realDataTimer_->cancel();
    if (logTimer_) logTimer_->cancel();
}

void RVStreamReportManager::observe() {
    auto& center = platform::NotificationCenter::defaultCenter();
    std::weak_ptr<RVStreamReportManager> weak = weak_from_this();
    // Audio interrupt and network records only go to the persisted files.
    for (const char* name : {RVQoSAudioInterruptBeganPostNotification, RVQoSAudioInterruptEndPostNotification,
                             RVQoSNetworkPostNotification}) {
        observers_.push_back(center.addObserver(name, [weak](const platform::Notification& note) {
            if (auto self = weak.lock()) self->handlePersistNotification(note);
        }));
    }
    // Stream records take the real-time route, where start and end records are also persisted.
    for (const char* name :
         {RVQoSStreamStartPostNotification, RVQoSStreamPostNotification, RVQoSStreamEndPostNotification}) {
        observers_.push_back(center.addObserver(name, [weak](const platform::Notification& note) {
            if (auto self = weak.lock()) self->handleRealTimeNotification(note);
        }));
    }
}

// A repeating timer on the main queue that runs `action` on the manager while it lives.
static platform::TimerPtr startTimer(const std::weak_ptr<RVStreamReportManager>& weak, uint64_t seconds,
                                     void (RVStreamReportManager::*action)()) {
    // The true argument makes the timer repeat; once the manager is gone, each tick finds the weak
    // pointer empty and does nothing.
    auto timer = platform::Timer::create(platform::DispatchQueue::main(), std::chrono::seconds(seconds), true,
                                         [weak, action] {
                                             if (auto self = weak.lock()) ((*self).*action)();
                                         });
    timer->start();
    return timer;
}

// Cancels the old timer before starting one with the current interval; timersMutex_ keeps this
// from racing the destructor or a rebuild queued after a reply.
void RVStreamReportManager::setupRealDataTimer() {
    std::lock_guard lock(timersMutex_);
    if (realDataTimer_) realDataTimer_->cancel();
    realDataTimer_ = startTimer(weak_from_this(), realDataReportInterval_.load(), &RVStreamReportManager::sendRealData);
}

void RVStreamReportManager::setupLogTimer() {
    std::lock_guard lock(timersMutex_);
    if (logTimer_) logTimer_->cancel();
    logTimer_ = startTimer(weak_from_this(), logReportInterval_.load(), &RVStreamReportManager::sendLog);
}

std::string RVStreamReportManager::qosDirPath() const {
    // A configured directory replaces the default Rova_QOS_Log folder under the documents
    // directory.
    if (!directory_.empty()) return directory_;
    return platform::files::joinPath(platform::Application::shared()->documentsDirectory(), "Rova_QOS_Log");
}

std::string RVStreamReportManager::indexFilePath() const { return platform::files::joinPath(qosDirPath(), "index.json"); }

std::string RVStreamReportManager::logFilePath(int64_t index) const {
    return platform::files::joinPath(qosDirPath(), "log." + std::to_string(index));
}

// ---- routing ------------------------------------------------------------------------------

void RVStreamReportManager::handlePersistNotification(const platform::Notification& note) {
    if (auto* record = note.info<RVQoSRecord>(kRVQoSMessageKey)) writeArray(*record);
}

void RVStreamReportManager::handleRealTimeNotification(const platform::Notification& note) {
    auto* record = note.info<RVQoSRecord>(kRVQoSMessageKey);
    if (!record) return;
    // Periodic stream records are only sent live, while start and end records are persisted too;
    // an end record also flushes the buffer at once.
    if (note.name != RVQoSStreamPostNotification) writeArray(*record);
    realDataAppendData(*record, note.name == RVQoSStreamEndPostNotification);
}

// ---- real-time path -------------------------------------------------------------------------

void RVStreamReportManager::realDataAppendData(const RVQoSRecord& record, bool isSend) {
    // The line is formatted on the posting thread; only the append runs on realDataQueue_.
    std::string line = RVQoSReportLine(record);
    realDataQueue_->async([self = shared_from_this(), line = std::move(line), isSend] {
        auto& buffer = self->realData_;
        // The end record is always appended, even over capacity, so the stream's last record goes
        // out with the rest of the batch.
        if (isSend) {
            buffer.insert(buffer.end(), line.begin(), line.end());
            self->takeRealDataAndSend();
        } else if (buffer.size() <= kRealDataCapacity && kRealDataCapacity - buffer.size() >= line.size()) {
            buffer.insert(buffer.end(), line.begin(), line.end());
        }
    });
}

void RVStreamReportManager::sendRealData() {
    // Hops onto realDataQueue_ so taking the buffer is ordered with pending appends.
    realDataQueue_->async([self = shared_from_this()] { self->takeRealDataAndSend(); });
}

void RVStreamReportManager::takeRealDataAndSend() {
    // Leaves realData_ empty so later lines start a new batch; an empty buffer sends no request.
    std::vector<uint8_t> batch = std::exchange(realData_, {});
    if (batch.empty()) return;
    sendQueue_->async([self = shared_from_this(), batch = std::move(batch)]() mutable {
        self->uploadRealData(std::move(batch));
    });
}

// Sends a gzip POST with the 10 s timeout and returns perform's result directly, so the call
// blocks its queue, which is sendQueue_.
platform::HttpResult RVStreamReportManager::upload(const std::string& url, const std::vector<uint8_t>& gzipBody) {
    platform::HttpRequest request = platform::HttpRequest::post(url, gzipBody, {{"Content-type", "application/x-gzip"}});
    request.timeout = kRequestTimeout;
    return httpClient_->perform(std::move(request));
}

// Real-time data is not retried: a batch that fails to compress or gets no reply object is
// dropped.
void RVStreamReportManager::uploadRealData(std::vector<uint8_t> batch) {
    const std::string url = RVReportServiceURL(platform::Settings::current().reportURL, "/raw/log/stream-v5");
    if (url.empty()) return;  // the service is off
    platform::ErrorPtr error;
    auto gz = RVDataCompressor::compressData(batch, &error);
    if (!gz) {
        RVLogError(kRVLogTagStat, "compressData error: %s", error ? error->toString() : std::string("(null)"));
        return;
    }
    auto reply = RVReportReplyObject(upload(url, *gz));
    if (!reply) return;

    const uint64_t reportInterval = RVReportClampedInterval(*reply, "reportInterval", 30, 120, 60);
    // exchange stores the new value and returns the old one, so the timer is rebuilt only on a
    // change, and always on the main queue where the timers fire.
    if (realDataReportInterval_.exchange(reportInterval) != reportInterval) {
        std::weak_ptr<RVStreamReportManager> weak = weak_from_this();
        platform::DispatchQueue::main()->async([weak] {
            if (auto self = weak.lock()) self->setupRealDataTimer();
        });
    }
    const uint64_t sample = RVReportClampedInterval(*reply, "sampleInterval", 10, 60, kDefaultSampleInterval);
    // Other parts learn the new sample interval through this notification, which is posted only
    // when the value changes.
    if (sampleInterval_.exchange(sample) != sample) {
        platform::NotificationCenter::defaultCenter().post(RVQosStreamSampleIntevalNotification, shared_from_this(),
                                                           {{kRVQosSampleIntervalKey, sample}});
    }
}

// ---- persisted path: the ring -------------------------------------------------------------

RVReportRingPosition RVStreamReportManager::ringPosition() {
    // Loads the ring on first use and returns a copy taken under ioMutex_.
    std::lock_guard lock(ioMutex_);
    loadRingLocked();
    return ring_;
}

void RVStreamReportManager::loadRingLocked() {
    if (ringLoaded_) return;
    // Set before the attempt, so a damaged index is recovered once per manager and not re-read on
    // every call.
    ringLoaded_ = true;
    bool damaged = true;
    if (auto text = platform::files::readFile(indexFilePath())) {
        platform::ErrorPtr error;
        if (auto index = platform::json::parseObject(*text, &error)) {
            RVReportRingPosition r;
            // A missing key reads as 0, which validRing refuses, so an index lacking any key
            // counts as damaged.
            r.readFileIndex = platform::json::intOr(*index, "read_file_index", 0);
            r.readFilePosition = platform::json::intOr(*index, "read_file_position", 0);
            r.writeFileIndex = platform::json::intOr(*index, "write_file_index", 0);
            r.writeFilePosition = platform::json::intOr(*index, "write_file_position", 0);
            if (validRing(r)) {
                ring_ = r;
                damaged = false;
            } else {
                RVLogError(kRVLogTagStat, "error:parse data failed %s", "index values out of range");
            }
        } else {
            RVLogError(kRVLogTagStat, "error:parse data failed %s", error ? error->toString() : std::string());
        }
    }
    if (damaged) {
        // No index, or one that cannot be trusted: the files on disk say where things are.
        ring_ = recoverRingLocked();
        // The index is written only if the folder already exists; writeArray creates it before
        // loading.
        if (platform::files::isDirectory(qosDirPath())) writeIndexLocked();
    }
}

// Only regular files named log.N with N in range are counted. Sorting by modification time, with
// the index breaking ties, makes log.3 (t=10), log.5 (t=20), log.4 (t=30) give reader 3 and writer
// 4.
RVReportRingPosition RVStreamReportManager::recoverRingLocked() {
    struct Found {
        int64_t mtimeNs;
        int64_t index;
    };
    std::vector<Found> found;
    if (auto names = platform::files::listDirectory(qosDirPath())) {
        for (const auto& name : *names) {
            auto n = logFileNumber(name);
            if (!n) continue;
            auto st = statOf(logFilePath(*n));
            if (!st || !S_ISREG(st->st_mode)) continue;
            found.push_back({int64_t(st->st_mtim.tv_sec) * 1'000'000'000 + st->st_mtim.tv_nsec, *n});
        }
    }
    RVReportRingPosition r;
    if (found.empty()) return r;
    std::sort(found.begin(), found.end(),
              [](const Found& a, const Found& b) { return std::tie(a.mtimeNs, a.index) < std::tie(b.mtimeNs, b.index); });
    // The oldest file is read from its start; the newest one is written on after its last
    // whole line (normalizeWriterLocked finds it).
    r.readFileIndex = found.front().index;
    r.writeFileIndex = found.back().index;
    return r;
}

// Matches the writer's position with its file: a file cut short moves the position back to
// its last whole line; bytes beyond the position (written before the index could follow)
// are kept up to their last whole line and a torn tail is cut off.
bool RVStreamReportManager::normalizeWriterLocked() {
    RVReportRingPosition& r = ring_;
    const std::string path = logFilePath(r.writeFileIndex);
    auto st = statOf(path);
    // A missing or non-regular file counts as size 0, which sends the position back to 0.
    const int64_t size = st && S_ISREG(st->st_mode) ? static_cast<int64_t>(st->st_size) : 0;
    int64_t position = r.writeFilePosition;
    // With position 500 and a 300-byte file whose last LF is at 279, the position becomes 280.
    // With a 700-byte file and LF at 649, it becomes 650 and bytes 650..699 are cut.
    if (size < position) position = lastLineEnd(path, 0, size);
    else if (size > position) position = lastLineEnd(path, position, size);
    if (size > position) {
        if (::truncate(path.c_str(), static_cast<off_t>(position)) != 0) return false;
    }
    bool changed = position != r.writeFilePosition;
    r.writeFilePosition = position;
    // Pulls the reader back with the writer so a shared file never has the reader past the writer,
    // which validRing would refuse.
    if (r.readFileIndex == r.writeFileIndex && r.readFilePosition > position) {
        r.readFilePosition = position;
        changed = true;
    }
    return changed;
}

// Moves the reader past files that are gone: nothing there is left to send.
bool RVStreamReportManager::normalizeReaderLocked() {
    bool changed = false;
    // Stops at the writer's file or at the first file that exists; the kFileCount bound ends the
    // loop even when no file exists.
    for (int64_t i = 0; i < kFileCount && ring_.readFileIndex != ring_.writeFileIndex; ++i) {
        if (platform::files::isRegularFile(logFilePath(ring_.readFileIndex))) break;
        ring_.readFileIndex = nextIndex(ring_.readFileIndex);
        ring_.readFilePosition = 0;
        changed = true;
    }
    return changed;
}

platform::ErrorPtr RVStreamReportManager::writeIndexLocked() {
    platform::json::Json index = {
        {"read_file_index", ring_.readFileIndex},
        {"read_file_position", ring_.readFilePosition},
        {"write_file_index", ring_.writeFileIndex},
        {"write_file_position", ring_.writeFilePosition},
    };
    const std::string text = platform::json::dump(index);
    const std::string path = indexFilePath();
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (fd.fd < 0) return nullptr;  // nothing written; the next change tries again
    // Writes over the old index at offset 0, then truncates to the new length so a shorter JSON
    // leaves no old tail behind.
    if (!writeAll(fd.fd, text.data(), text.size(), 0) || ::ftruncate(fd.fd, static_cast<off_t>(text.size())) != 0) {
        auto error = posixError(errno, "write " + path);
        RVLogError(kRVLogTagStat, "error:update failed %s", error->toString());
        return error;
    }
    return nullptr;
}

platform::ErrorPtr RVStreamReportManager::writeArray(const RVQoSRecord& record) {
    // A disabled manager or an empty report URL writes nothing and returns no error.
    if (!enable()) return nullptr;
    if (platform::Settings::current().reportURL.empty()) return nullptr;  // the service is off
    const std::string line = RVQoSReportLine(record);
    std::lock_guard lock(ioMutex_);
    const std::string dir = qosDirPath();
    if (!platform::files::isDirectory(dir)) {
        platform::ErrorPtr error;
        if (!platform::files::makeDirectories(dir, 0700, &error)) return error;
    }
    loadRingLocked();
    return writeLineLocked(line);
}

platform::ErrorPtr RVStreamReportManager::writeLineLocked(const std::string& line) {
    // Both fixes run before every append, so the line lands after the file's last whole line even
    // when the index lagged behind the file.
    bool indexDirty = normalizeWriterLocked();
    // The reader call comes first so the || short-circuit cannot skip it.
    indexDirty = normalizeReaderLocked() || indexDirty;
    const int64_t length = static_cast<int64_t>(line.size());
    bool fresh = false;
    // Rolls over only from a non-empty file, so a line longer than kFileLimit still goes into an
    // empty one. At kFileLimit-10, an 11-byte line moves to the next file and a 10-byte line
    // stays.
    if (ring_.writeFilePosition > 0 && ring_.writeFilePosition + length > kFileLimit) {
        const int64_t next = nextIndex(ring_.writeFileIndex);
        // The new record is refused and the unsent lines are kept; any moved positions are still
        // saved.
        if (next == ring_.readFileIndex) {
            // The next file still holds lines the uploader has not sent.
            if (indexDirty) writeIndexLocked();
            return platform::Error::make(kRVStreamReportErrorDomain, kRVStreamReportFilesFull,
                                         "the report files are full");
        }
        ring_.writeFileIndex = next;
        ring_.writeFilePosition = 0;
        fresh = true;  // anything left in that file was sent in an earlier round
        indexDirty = true;
    }
    const std::string path = logFilePath(ring_.writeFileIndex);
    // O_TRUNC applies only when the writer enters a file afresh; otherwise earlier whole lines
    // stay.
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (fresh ? O_TRUNC : 0), 0600));
    if (fd.fd < 0) {
        auto error = posixError(errno, "open " + path);
        if (indexDirty) writeIndexLocked();
        return error;
    }
    const off_t at = static_cast<off_t>(ring_.writeFilePosition);
    // The position is not advanced on failure, so the next append writes at the same offset.
    if (!writeAll(fd.fd, line.data(), line.size(), at)) {
        auto error = posixError(errno, "write " + path);
        // Never leave a torn line behind.
        if (::ftruncate(fd.fd, at) != 0) {
            RVLogError(kRVLogTagStat, "error:update failed %s", error->toString());
        }
        if (indexDirty) writeIndexLocked();
        return error;
    }
    // The position moves only after the whole line is written, and the index write's error becomes
    // the result.
    ring_.writeFilePosition += length;
    return writeIndexLocked();
}

// ---- persisted path: the upload -----------------------------------------------------------

void RVStreamReportManager::sendLog() {
    if (!enable()) return;
    if (platform::Settings::current().reportURL.empty()) return;
    // exchange lets only one upload run at a time; the flag is cleared on the queue after each
    // run, early returns included.
    if (isSendingData_.exchange(true)) return;
    sendQueue_->async([self = shared_from_this()] {
        self->sendLogOnQueue();
        self->isSendingData_.store(false);
    });
}

// Takes a snapshot under ioMutex_, uploads without the lock so writers are not blocked, then
// commits under the lock only if the reader is still on the same file.
void RVStreamReportManager::sendLogOnQueue() {
    int64_t batchIndex = 0, batchEnd = 0;
    bool whole = false;
    std::string bytes;
    {
        std::lock_guard lock(ioMutex_);
        loadRingLocked();
        bool dirty = normalizeWriterLocked();
        dirty = normalizeReaderLocked() || dirty;
        if (dirty) writeIndexLocked();
        const RVReportRingPosition& r = ring_;
        const std::string path = logFilePath(r.readFileIndex);
        if (!platform::files::isRegularFile(path)) return;
        batchIndex = r.readFileIndex;
        // Reads only up to the writer's position, so bytes beyond it are never sent.
        if (r.readFileIndex == r.writeFileIndex) {
            // The writer is still filling this file: exactly the lines between the two positions.
            auto read = platform::files::readRange(path, static_cast<uint64_t>(r.readFilePosition),
                                                   static_cast<size_t>(r.writeFilePosition - r.readFilePosition));
            if (!read) return;
            bytes = std::move(*read);
        } else {
            // The writer has moved on, so this file is complete and everything from the reader's
            // position to its end is sent.
            auto size = platform::files::fileSize(path);
            if (!size) return;
            whole = true;
            if (static_cast<int64_t>(*size) > r.readFilePosition) {
                auto read = platform::files::readRange(path, static_cast<uint64_t>(r.readFilePosition),
                                                       static_cast<size_t>(*size - r.readFilePosition));
                if (!read) return;
                bytes = std::move(*read);
            }
            if (bytes.empty()) {
                // Sent completely: the file goes and the reader moves on (also when the
                // removal failed: its lines were sent, and the writer starts it afresh).
                platform::ErrorPtr error;
                if (!platform::files::remove(path, &error)) {
                    RVLogError(kRVLogTagStat, "delete qos file failed: %s", error ? error->toString() : std::string());
                }
                ring_.readFileIndex = nextIndex(ring_.readFileIndex);
                ring_.readFilePosition = 0;
                normalizeReaderLocked();
                writeIndexLocked();
                return;
            }
        }
        // The next read position after success: reader at 200 with 300 bytes read gives 500.
        batchEnd = r.readFilePosition + static_cast<int64_t>(bytes.size());
    }
    // Reached when the reader and writer share a file at the same position.
    if (bytes.empty()) return;  // nothing new: no request

    const std::string url = RVReportServiceURL(platform::Settings::current().reportURL, "/raw/log/misc-v5");
    if (url.empty()) return;
    auto gz = RVDataCompressor::compressData(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                                             nullptr);
    if (!gz) return;  // the lines stay for the next tick
    auto reply = RVReportReplyObject(upload(url, *gz));
    if (!reply) return;  // the lines stay and go again next tick

    const uint64_t interval = RVReportClampedInterval(*reply, "reportInterval", 30, 600, kDefaultLogReportInterval);
    if (logReportInterval_.exchange(interval) != interval) {
        std::weak_ptr<RVStreamReportManager> weak = weak_from_this();
        platform::DispatchQueue::main()->async([weak] {
            if (auto self = weak.lock()) self->setupLogTimer();
        });
    }

    std::lock_guard lock(ioMutex_);
    // If normalizeReaderLocked moved the reader during the request, this batch is not committed.
    if (ring_.readFileIndex != batchIndex) return;
    // A whole-file batch deletes the file and moves to the next one; a partial batch only advances
    // the position.
    if (whole) {
        platform::ErrorPtr error;
        if (!platform::files::remove(logFilePath(batchIndex), &error)) {
            RVLogError(kRVLogTagStat, "delete qos file failed: %s", error ? error->toString() : std::string());
        }
        ring_.readFileIndex = nextIndex(batchIndex);
        ring_.readFilePosition = 0;
        normalizeReaderLocked();
    } else {
        // Lines written while the request ran stay for the next tick.
        ring_.readFilePosition = batchEnd;
    }
    writeIndexLocked();
}
