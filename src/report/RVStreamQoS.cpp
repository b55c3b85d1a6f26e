/*
 * Builds the statistics records of one stream and posts them on the default notification centre.
 * Period frame counts live under statisticLock_, the text facts and push URL under factsMutex_,
 * and the numeric facts in atomics. Each record is a shared prefix (type, wall time, device
 * identifier, SDK version), for media records followed by the push URL's fields, then the record's
 * own fields; post() logs a copy with the stream path shortened and posts the original. Three
 * process-wide providers replace the device identifier, real domain and device facts, each falling
 * back to the application or device query when unset. postStreaming swaps out the period in one
 * locked step and divides its counts by the period's monotonic length.
 */
#include "report/RVStreamQoS.h"

#include <cmath>
#include <limits>

#include <fmt/printf.h>

#include "platform/runtime/LogTags.h"
#include <tidecast/platform/foundation/Application.h>
#include <tidecast/platform/foundation/URL.h>
#include "platform/runtime/Clock.h"
#include <tidecast/platform/runtime/DispatchQueue.h>
#include "platform/runtime/Log.h"
#include <tidecast/platform/runtime/NotificationCenter.h>
#include "report/RVDeviceInfo.h"
#include "report/RVStreamReportInfo.h"

namespace {

// Each provider is copied out under the mutex and called after the lock is released, so a provider
// that sets a provider itself does not block on this mutex.
struct Sources {
    std::mutex mutex;
    std::function<std::string()> deviceID;
    std::function<std::string(const platform::URL&)> realDomain;
    std::function<RVQoSDeviceFacts()> deviceFacts;
};

Sources& sources() {
    // Allocated and never deleted, so the holder is never destroyed during static destruction at
    // exit and later calls still find it.
    static Sources* s = new Sources();  // lives for the process
    return *s;
}

std::string currentDeviceID() {
    std::function<std::string()> f;
    {
        std::lock_guard lock(sources().mutex);
        f = sources().deviceID;
    }
    // An empty function means no provider was set, or null was passed to restore the default, and
    // the application's identifier is used.
    return f ? f() : platform::Application::shared()->deviceIdentifier();
}

std::string realDomainOf(const platform::URL& url) {
    std::function<std::string(const platform::URL&)> f;
    {
        std::lock_guard lock(sources().mutex);
        f = sources().realDomain;
    }
    return f ? f(url) : url.host();
}

RVQoSDeviceFacts currentDeviceFacts() {
    std::function<RVQoSDeviceFacts()> f;
    {
        std::lock_guard lock(sources().mutex);
        f = sources().deviceFacts;
    }
    return f ? f() : RVQoSDeviceFacts::current();
}

double nowMs() { return static_cast<double>(platform::Clock::wallMs()); }

// Truncated toward zero; negative and not-a-number figures give 0, too large ones the maximum.
uint64_t toUnsigned(double v) {
    // Written as !(v > 0) so that NaN, which fails every comparison, also yields 0; -3.7 gives 0
    // and 2.9 gives 2.
    if (!(v > 0)) return 0;
    // This literal rounds to 2^64 as a double, so any value at or above it would overflow the cast
    // and is clamped to the maximum instead.
    if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(v);
}

uint64_t saturatingAdd(uint64_t a, uint64_t b) {
    uint64_t r;
    // On wrap-around the sum saturates: the maximum plus 1 returns the maximum, not 0.
    return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

uint64_t bitsOf(uint64_t bytes) {
    // More than max/8 bytes would overflow the multiply, so the result saturates; 1500 bytes gives
    // 12000 bits.
    return bytes > std::numeric_limits<uint64_t>::max() / 8 ? std::numeric_limits<uint64_t>::max() : bytes * 8;
}

std::string fixed0(double v) { return fmt::sprintf("%.0f", v); }

// An absent network type counts as not Wi-Fi, so the carrier is asked.
bool isWifi(const RVQoSDeviceFacts& f) { return f.networkType && *f.networkType == "WIFI"; }

// Device name, platform, system version, application id and version.
void appendDevice(RVQoSRecord& r, const RVQoSDeviceFacts& f) {
    r.emplace_back(RVQoSText(f.deviceName));
    r.emplace_back(RVQoSText(f.systemName));
    r.emplace_back(RVQoSText(f.systemVersion));
    r.emplace_back(RVQoSText(f.bundleIdentifier));
    r.emplace_back(RVQoSText(f.appVersion));
}

// Network type, local address, DNS server, Wi-Fi name and carrier (none asked on Wi-Fi).
void appendNetwork(RVQoSRecord& r, const RVQoSDeviceFacts& f) {
    // Each of the four facts adds exactly one field whether it is set or not, so the fields after
    // it keep their positions.
    for (const auto* text : {&f.networkType, &f.localIP, &f.dnsResolver, &f.wifiName}) {
        r.emplace_back(RVQoSWrapOptional(*text));
    }
    // The carrier field is "-" on Wi-Fi whatever the facts say, matching current().
    r.emplace_back(isWifi(f) ? RVQoSText("-") : RVQoSText(f.serviceProvider));
}

}  // namespace

// ---- device facts -------------------------------------------------------------------------

RVQoSDeviceFacts RVQoSDeviceFacts::current() {
    RVQoSDeviceFacts f;
    auto app = platform::Application::shared();
    f.deviceName = RVDeviceInfo::rv_iphoneType();
    f.systemName = RVDeviceInfo::rv_systemName();
    f.systemVersion = RVDeviceInfo::rv_systemVersion();
    f.bundleIdentifier = app->bundleIdentifier();
    f.appVersion = app->shortVersion();
    f.sysCpuUsage = RVDeviceInfo::rv_sysCpuUsage();
    f.sysMemoryUsage = RVDeviceInfo::rv_sysMemoryUsage();
    // The network type is read before the carrier because the Wi-Fi check that decides whether to
    // ask for the carrier depends on it.
    f.networkType = RVDeviceInfo::rv_networkType();
    f.localIP = RVDeviceInfo::rv_localIP();
    f.dnsResolver = RVDeviceInfo::rv_dnsResolver();
    f.wifiName = RVDeviceInfo::rv_wifiName();
    // No carrier is asked on Wi-Fi.
    f.serviceProvider = isWifi(f) ? "-" : RVDeviceInfo::rv_serviceProvider();
    f.wifiLevel = RVDeviceInfo::rv_wifiLevel();
    return f;
}

// ---- creation and sources -------------------------------------------------------------------

std::shared_ptr<RVStreamQoS> RVStreamQoS::create() { return std::shared_ptr<RVStreamQoS>(new RVStreamQoS()); }

// The UI frame counter is stopped whether or not start() ran, since stop() does nothing before a
// start.
RVStreamQoS::~RVStreamQoS() { frameCounter_->stop(); }

std::string RVStreamQoS::deviceID() { return currentDeviceID(); }

void RVStreamQoS::setDeviceIDProvider(std::function<std::string()> provider) {
    std::lock_guard lock(sources().mutex);
    sources().deviceID = std::move(provider);
}

void RVStreamQoS::setRealDomainProvider(std::function<std::string(const platform::URL&)> provider) {
    std::lock_guard lock(sources().mutex);
    sources().realDomain = std::move(provider);
}

void RVStreamQoS::setDeviceFactsProvider(std::function<RVQoSDeviceFacts()> provider) {
    std::lock_guard lock(sources().mutex);
    sources().deviceFacts = std::move(provider);
}

// ---- text facts ---------------------------------------------------------------------------

#define RV_QOS_TEXT_FACT(name, Name)                   \
    std::string RVStreamQoS::name() const {            \
        std::lock_guard lock(factsMutex_);             \
        return name##_;                                \
    }                                                  \
    void RVStreamQoS::set##Name(std::string v) {       \
        std::lock_guard lock(factsMutex_);             \
        name##_ = std::move(v);                        \
    }
RV_QOS_TEXT_FACT(sdkVersion, SdkVersion)
RV_QOS_TEXT_FACT(rtmpVersion, RtmpVersion)
RV_QOS_TEXT_FACT(remoteIP, RemoteIP)
RV_QOS_TEXT_FACT(reqID, ReqID)
RV_QOS_TEXT_FACT(audioEncoder, AudioEncoder)
RV_QOS_TEXT_FACT(videoEncoder, VideoEncoder)
#undef RV_QOS_TEXT_FACT

std::optional<platform::URL> RVStreamQoS::pushURL() const {
    std::lock_guard lock(factsMutex_);
    return pushURL_;
}

void RVStreamQoS::setPushURL(std::optional<platform::URL> url) {
    std::lock_guard lock(factsMutex_);
    pushURL_ = std::move(url);
}

// ---- lifecycle ----------------------------------------------------------------------------

void RVStreamQoS::start() {
    // exchange makes start effective once, even for concurrent callers; isStart_ never returns to
    // false, so a later start, even after stop(), neither resets nor restarts the counter.
    if (isStart_.exchange(true)) return;
    reset();
    frameCounter_->start();
}

void RVStreamQoS::stop() {
    // isStart_ stays true after a stop, so every later stop still reaches the counter.
    if (!isStart_.load()) return;
    frameCounter_->stop();
}

void RVStreamQoS::tick(double timestampSeconds) { frameCounter_->tick(timestampSeconds); }

void RVStreamQoS::reset() {
    {
        std::lock_guard lock(statisticLock_);
        // The frames dropped before encoding survive a reset: they are saved and put back into the
        // fresh period.
        const uint64_t droppedSource = period_.droppedVideoSource;
        period_ = Period{};
        period_.droppedVideoSource = droppedSource;
    }
    lastAudioFps_ = 0;
    lastAudioBps_ = 0;
    lastVideoFps_ = 0;
    lastVideoBps_ = 0;
    videoFilterTime_ = 0;
    streamStartTime_ = 0;
    audioBufferDroppedFrames_ = 0;
    videoBufferDroppedFrames_ = 0;
}

// ---- period counters --------------------------------------------------------------------------

void RVStreamQoS::resetStatisticTimerAndState() {
    // Both clocks are read before the lock is taken; the audio counts, bit totals and
    // dropped-source count keep running.
    const double wall = nowMs();
    const uint64_t mono = platform::Clock::monotonicNs();
    std::lock_guard lock(statisticLock_);
    period_.beginWallMs = wall;
    period_.beginMonoNs = mono;
    period_.receivedVideo = 0;
    period_.droppedVideo = 0;
    period_.encodedVideo = 0;
}

void RVStreamQoS::statisticAddAudio(uint64_t bytes) {
    std::lock_guard lock(statisticLock_);
    ++period_.receivedAudio;
    // A 1000-byte frame adds 8000 bits; the total stops at the uint64 maximum instead of wrapping.
    period_.audioTotalBit = saturatingAdd(period_.audioTotalBit, bitsOf(bytes));
}

void RVStreamQoS::statisticAddVideo(uint64_t bytes) {
    std::lock_guard lock(statisticLock_);
    ++period_.receivedVideo;
    period_.videoTotalBit = saturatingAdd(period_.videoTotalBit, bitsOf(bytes));
}

void RVStreamQoS::statisticDropVideo(uint64_t count) {
    std::lock_guard lock(statisticLock_);
    period_.droppedVideo = saturatingAdd(period_.droppedVideo, count);
}

void RVStreamQoS::statisticDropVideoSource(uint64_t count) {
    std::lock_guard lock(statisticLock_);
    period_.droppedVideoSource = saturatingAdd(period_.droppedVideoSource, count);
}

// The encoded size is ignored; only the number of encoded frames is kept.
void RVStreamQoS::statisticAddEncodedAudio(uint64_t) {
    std::lock_guard lock(statisticLock_);
    ++period_.encodedAudio;
}

void RVStreamQoS::statisticAddEncodedVideo(uint64_t) {
    std::lock_guard lock(statisticLock_);
    ++period_.encodedVideo;
}

// ---- records ----------------------------------------------------------------------------------

RVQoSRecord RVStreamQoS::getBaseInfoWithType(const std::string& type) const {
    // The common prefix of every record, four fields in this order, with the wall time in whole
    // milliseconds.
    return {RVQoSText(type), static_cast<int64_t>(nowMs()), RVQoSText(currentDeviceID()), RVQoSText(sdkVersion())};
}

RVQoSRecord RVStreamQoS::getMediaBaseInfoWithType(const std::string& type) const {
    RVQoSRecord r = getBaseInfoWithType(type);
    std::optional<platform::URL> url;
    std::string reqID, remoteIP;
    {
        std::lock_guard lock(factsMutex_);
        url = pushURL_;
        reqID = reqID_;
        remoteIP = remoteIP_;
    }
    std::string scheme = RVQoSWrapString(url ? url->scheme() : std::string());
    // The suffix is appended after the wrapped scheme text.
    if (quicEnable()) scheme += ".quic";
    r.emplace_back(std::move(scheme));
    // Without a push URL, the scheme, domain and path are still emitted as empty texts, which
    // keeps the media prefix at nine fields.
    r.emplace_back(RVQoSText(url ? realDomainOf(*url) : std::string()));
    // The path alone: the query with the stream key, token and nonce stays out.
    r.emplace_back(RVQoSText(url ? url->path() : std::string()));
    r.emplace_back(RVQoSText(reqID));
    r.emplace_back(RVQoSText(remoteIP));
    return r;
}

RVQoSRecord RVStreamQoS::getEndBaseInfoWithError(const platform::ErrorPtr& error) const {
    const RVQoSDeviceFacts f = currentDeviceFacts();
    // A null error records code 0; the same code fills both of the last two fields.
    const int64_t code = error ? static_cast<int64_t>(error->code) : 0;
    RVQoSRecord r;
    appendDevice(r, f);
    r.emplace_back(RVQoSText(f.sysCpuUsage));
    r.emplace_back(RVQoSText(fmt::sprintf("%.2f", appCpu())));
    r.emplace_back(RVQoSText(f.sysMemoryUsage));
    r.emplace_back(RVQoSText(fmt::sprintf("%.2f", appMemory())));
    r.emplace_back(RVQoSText(fmt::sprintf("rivulet-%s;librtmp-%s", sdkVersion(), rtmpVersion())));
    r.emplace_back(uiFps());
    appendNetwork(r, f);
    // Fixed fields keep the layout at 24 entries: 11 device and application fields, 5 network
    // fields, a zero, twice the Wi-Fi level, three zeros, "-" and the code twice.
    r.emplace_back(uint64_t{0});
    // The level is doubled with saturation; level 3 records 6.
    r.emplace_back(saturatingAdd(f.wifiLevel, f.wifiLevel));
    for (int i = 0; i < 3; ++i) r.emplace_back(uint64_t{0});
    r.emplace_back(RVQoSText("-"));
    r.emplace_back(code);
    r.emplace_back(code);
    return r;
}

RVQoSRecord RVStreamQoS::getNetworkChangeInfo() const {
    const RVQoSDeviceFacts f = currentDeviceFacts();
    // Base prefix, five device fields, five network fields and two zeros: 16 fields.
    RVQoSRecord r = getBaseInfoWithType("network_change.v5");
    appendDevice(r, f);
    appendNetwork(r, f);
    r.emplace_back(uint64_t{0});
    r.emplace_back(uint64_t{0});
    return r;
}

void RVStreamQoS::post(const char* name, RVQoSRecord record, bool logAsDictionary, bool debugLevel) {
    // The log line shows the push URL's path with the stream name (often the stream key)
    // shortened; the record itself carries the path as it is.
    RVQoSRecord shown = record;
    std::string path;
    {
        std::lock_guard lock(factsMutex_);
        if (pushURL_) path = pushURL_->path();
    }
    // Only entries equal to the wrapped full path are replaced, so an empty path changes nothing
    // and other fields keep their text.
    if (!path.empty()) {
        const std::string full = RVQoSWrapString(path);
        for (auto& value : shown) {
            if (auto* text = std::get_if<std::string>(&value); text && *text == full)
                *text = RVQoSWrapString(platform::shortenedPath(path));
        }
    }
    std::string text = RVQoSRecordDescription(shown);
    // The dictionary form wraps the line as {message = ...;}.
    if (logAsDictionary) text = "{message = " + text + ";}";
    if (debugLevel) {
        RVLogDebug(kRVLogTagStat, "qos:%s", text);
    } else {
        RVLogInfo(kRVLogTagStat, "qos:%s", text);
    }
    platform::UserInfo info;
    // The unmodified record travels under kRVQoSMessageKey; listeners never see the shortened
    // path.
    info[kRVQoSMessageKey] = std::move(record);
    // shared_from_this needs the recorder to be owned by a shared_ptr, which holds because the
    // constructor is private and create() is the only way to make one.
    platform::NotificationCenter::defaultCenter().post(name, shared_from_this(), std::move(info));
}

void RVStreamQoS::postStreamStart() {
    const double start = nowMs();
    // The start time is recorded for stream_end, which sends it and then clears it.
    streamStartTime_ = start;
    auto& report = RVStreamReportInfo::shareInstance();
    // The shared report figures are zeroed at each start, so the GOP and send counts read here and
    // in stream_end cover this stream.
    report.setStreamReportInfoZero();
    RVQoSRecord r = getMediaBaseInfoWithType("stream_start.v5");
    r.emplace_back(RVQoSText(videoEncoder()));
    r.emplace_back(RVQoSText(audioEncoder()));
    // The expected frame rates go as decimal texts: 30 becomes "30".
    r.emplace_back(RVQoSText(fmt::format("{}", expectVideoFrame())));
    r.emplace_back(RVQoSText(fmt::format("{}", expectAudioFrame())));
    // The GOP time is rounded to a whole number: 2.4 gives "2", 2.6 gives "3".
    r.emplace_back(RVQoSText(fixed0(report.gopTime())));
    r.emplace_back(uint64_t{0});
    r.emplace_back(uint64_t{0});
    r.emplace_back(uint64_t{0});
    post(RVQoSStreamStartPostNotification, std::move(r), false, false);
}

void RVStreamQoS::postStreaming() {
    const double end = nowMs();
    const uint64_t endMono = platform::Clock::monotonicNs();
    Period p;
    {
        // Taken and restarted in one step: a frame counted concurrently lands in this
        // record or in the next one, never in none.
        std::lock_guard lock(statisticLock_);
        p = period_;
        period_ = Period{};
        // The next period begins at this record's end, so consecutive records' intervals join
        // without a gap; unlike reset(), the dropped-source count is cleared here too, so each
        // record carries only its own period's drops.
        period_.beginWallMs = end;
        period_.beginMonoNs = endMono;
    }
    double seconds = 0;
    // An unset begin (no period started) or a clock that has not advanced leaves seconds at 0.
    if (p.beginMonoNs && endMono > *p.beginMonoNs) seconds = static_cast<double>(endMono - *p.beginMonoNs) / 1e9;
    // 150 received video frames over 5 seconds give 30 per second; with seconds at 0 every rate is
    // 0.
    auto rate = [seconds](uint64_t count) -> uint64_t {
        return seconds > 0 ? toUnsigned(static_cast<double>(count) / seconds) : 0;
    };

    RVQoSRecord r = getMediaBaseInfoWithType("stream.v5");
    r.emplace_back(RVQoSText(fixed0(p.beginWallMs)));
    r.emplace_back(RVQoSText(fixed0(end)));
    r.emplace_back(rate(p.receivedVideo));
    // Drop counts are sent as period totals, not as rates.
    r.emplace_back(p.droppedVideoSource);
    r.emplace_back(rate(p.receivedAudio));
    r.emplace_back(rate(p.encodedVideo));
    r.emplace_back(rate(p.encodedAudio));
    // The last figures pass through toUnsigned: 29.97 gives 29, and negative or NaN values give 0.
    r.emplace_back(toUnsigned(lastVideoFps()));
    r.emplace_back(p.droppedVideo);
    r.emplace_back(toUnsigned(lastAudioFps()));
    r.emplace_back(toUnsigned(lastAudioBps()));
    r.emplace_back(toUnsigned(lastVideoBps()));
    // Two decimals: 3.456 gives "3.46".
    r.emplace_back(RVQoSText(fmt::sprintf("%.2f", videoFilterTime())));
    // Periodic records are logged at debug level, the others at info level.
    post(RVQoSStreamPostNotification, std::move(r), false, true);
}

void RVStreamQoS::postStreamEndWithError(const platform::ErrorPtr& error) {
    auto& report = RVStreamReportInfo::shareInstance();
    RVQoSRecord r = getMediaBaseInfoWithType("stream_end.v5");
    // With no start recorded, this field is "0".
    r.emplace_back(RVQoSText(fixed0(streamStartTime())));
    r.emplace_back(RVQoSText(fixed0(nowMs())));
    r.emplace_back(RVQoSText(fixed0(report.gopTime())));
    r.emplace_back(report.videoBufferSendFrames());
    r.emplace_back(videoBufferDroppedFrames());
    r.emplace_back(report.audioBufferSendFrames());
    r.emplace_back(audioBufferDroppedFrames());
    r.emplace_back(report.totalSendBytes());
    // Nine stream fields follow the nine-field media prefix, and the 24 device fields are appended
    // after them, for 42 fields in all.
    r.emplace_back(uint64_t{0});
    RVQoSRecord device = getEndBaseInfoWithError(error);
    r.insert(r.end(), device.begin(), device.end());
    post(RVQoSStreamEndPostNotification, std::move(r), false, false);

    // The start time and buffer-dropped counts are cleared only after posting, so the record still
    // carries them; the shared report figures are zeroed for the next stream.
    streamStartTime_ = 0;
    videoBufferDroppedFrames_ = 0;
    audioBufferDroppedFrames_ = 0;
    report.setStreamReportInfoZero();
}

void RVStreamQoS::postNetworkChange() {
    // Network-change and audio-interruption records are logged in dictionary form at info level.
    post(RVQoSNetworkPostNotification, getNetworkChangeInfo(), true, false);
}

void RVStreamQoS::postAudioInterruptBegan() {
    post(RVQoSAudioInterruptBeganPostNotification, getBaseInfoWithType("ios_audio_interrupt_began.v5"), true, false);
}

void RVStreamQoS::postAudioInterruptEnd() {
    post(RVQoSAudioInterruptEndPostNotification, getBaseInfoWithType("ios_audio_interrupt_end.v5"), true, false);
}
