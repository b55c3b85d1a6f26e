// The statistics recorder: golden records built with fake device facts on a fixed (fake)
// clock, the notifications they travel in, and the counters under concurrent use.
#include "report/RVStreamQoS.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include "LogCapture.h"
#include "TestSupport.h"
#include "platform/runtime/Clock.h"
#include <tidecast/platform/runtime/DispatchQueue.h>
#include <tidecast/platform/runtime/NotificationCenter.h>
#include "report/RVStreamReportInfo.h"

namespace {

using Texts = std::vector<std::string>;

Texts texts(const RVQoSRecord& record) {
    Texts out;
    for (const auto& v : record) out.push_back(RVQoSValueText(v));
    return out;
}

RVQoSDeviceFacts wifiFacts() {
    RVQoSDeviceFacts f;
    f.deviceName = "Test Phone";
    f.systemName = "Linux";
    f.systemVersion = "6.1.0-test";
    f.bundleIdentifier = "com.example.app";
    f.appVersion = "2.5";
    f.sysCpuUsage = "0";
    f.sysMemoryUsage = "0";
    f.networkType = "WIFI";
    f.localIP = "192.0.2.7";
    f.dnsResolver = "192.0.2.53";
    f.wifiName = "HomeNet";
    f.serviceProvider = "must not be asked on Wi-Fi";
    f.wifiLevel = 0;
    return f;
}

RVQoSDeviceFacts cellularFacts() {
    RVQoSDeviceFacts f = wifiFacts();
    f.networkType = "LTE";
    f.wifiName = std::nullopt;
    f.serviceProvider = "Carrier X";
    f.wifiLevel = 3;
    return f;
}

class QoSRecorder : public ::testing::Test {
protected:
    struct Seen {
        std::string name;
        RVQoSRecord record;
        const void* sender;
    };

    void SetUp() override {
        RVStreamQoS::setDeviceIDProvider([] { return std::string("DEVICE-1"); });
        // As dispatch does for an address host: the "domain" item names the domain.
        RVStreamQoS::setRealDomainProvider(
            [](const platform::URL& url) { return url.queryValue("domain").value_or(url.host()); });
        RVStreamQoS::setDeviceFactsProvider([this] {
            std::lock_guard lock(mutex_);
            return facts_;
        });
        auto& report = RVStreamReportInfo::shareInstance();
        report.setStreamReportInfoZero();
        report.setGopTime(2000);
        for (const char* name :
             {RVQoSStreamStartPostNotification, RVQoSStreamPostNotification, RVQoSStreamEndPostNotification,
              RVQoSNetworkPostNotification, RVQoSAudioInterruptBeganPostNotification,
              RVQoSAudioInterruptEndPostNotification}) {
            observers_.push_back(platform::NotificationCenter::defaultCenter().addObserver(
                name, [this](const platform::Notification& note) {
                    auto* record = note.info<RVQoSRecord>(kRVQoSMessageKey);
                    ASSERT_NE(record, nullptr);
                    std::lock_guard lock(mutex_);
                    seen_.push_back({note.name, *record, note.sender()});
                }));
        }
    }

    void TearDown() override {
        observers_.clear();
        RVStreamQoS::setDeviceIDProvider(nullptr);
        RVStreamQoS::setRealDomainProvider(nullptr);
        RVStreamQoS::setDeviceFactsProvider(nullptr);
    }

    void setFacts(RVQoSDeviceFacts f) {
        std::lock_guard lock(mutex_);
        facts_ = std::move(f);
    }

    // The record of the last notification, checked to have come under `name` from the recorder.
    Texts last(const char* name) {
        std::lock_guard lock(mutex_);
        EXPECT_FALSE(seen_.empty());
        if (seen_.empty()) return {};
        EXPECT_EQ(seen_.back().name, name);
        EXPECT_EQ(seen_.back().sender, qos.get());
        return texts(seen_.back().record);
    }
    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

    static std::string now() { return std::to_string(platform::Clock::wallMs()); }

    // A recorder set up as the core session sets it before a stream connects.
    void configure() {
        qos->setSdkVersion("1.2.0");
        qos->setRtmpVersion("7");
        qos->setVideoEncoder("iosvth264");
        qos->setAudioEncoder("fdkaac");
        qos->setExpectVideoFrame(25);
        qos->setExpectAudioFrame(48);
        qos->setPushURL(platform::URL::parse("rtmp://10.0.0.9/live/cam1?domain=push.example&key=SECRET"));
        qos->setReqID("req-7");
        qos->setRemoteIP("10.0.0.9");
        qos->setQuicEnable(true);
    }

    platform::FakeClock clock_;
    std::shared_ptr<RVStreamQoS> qos = RVStreamQoS::create();

private:
    std::mutex mutex_;
    RVQoSDeviceFacts facts_ = wifiFacts();
    std::vector<Seen> seen_;
    std::vector<platform::Subscription> observers_;
};

TEST_F(QoSRecorder, StreamStartStreamAndEndRecordsCarryTheirFieldsInOrder) {
    configure();
    const std::string t0 = now();
    qos->postStreamStart();
    EXPECT_EQ(last(RVQoSStreamStartPostNotification),
              (Texts{"stream_start.v5", t0, "DEVICE-1", "1.2.0", "rtmp.quic", "push.example", "/live/cam1", "req-7",
                     "10.0.0.9", "iosvth264", "fdkaac", "25", "48", "2000", "0", "0", "0"}));

    // A 10 s period: 150 frames give 15 per second, 149 give 14 (truncated).
    qos->resetStatisticTimerAndState();
    for (int i = 0; i < 150; ++i) qos->statisticAddVideo(1000);
    for (int i = 0; i < 149; ++i) qos->statisticAddEncodedVideo(900);
    for (int i = 0; i < 430; ++i) qos->statisticAddAudio(4096);
    for (int i = 0; i < 470; ++i) qos->statisticAddEncodedAudio(300);
    qos->statisticDropVideo(3);
    qos->statisticDropVideoSource(7);
    qos->setLastVideoFps(24.9);
    qos->setLastAudioFps(46.7);
    qos->setLastAudioBps(64000.9);
    qos->setLastVideoBps(800000.5);
    qos->setVideoFilterTime(3.14159);
    clock_.advanceMs(10000);
    const std::string t1 = now();
    qos->postStreaming();
    EXPECT_EQ(last(RVQoSStreamPostNotification),
              (Texts{"stream.v5", t1, "DEVICE-1", "1.2.0", "rtmp.quic", "push.example", "/live/cam1", "req-7",
                     "10.0.0.9", t0, t1, "15", "7", "43", "14", "47", "24", "3", "46", "64000", "800000", "3.14"}));

    // The next period starts where that one ended, with empty counters.
    clock_.advanceMs(5000);
    const std::string t2 = now();
    qos->postStreaming();
    EXPECT_EQ(last(RVQoSStreamPostNotification),
              (Texts{"stream.v5", t2, "DEVICE-1", "1.2.0", "rtmp.quic", "push.example", "/live/cam1", "req-7",
                     "10.0.0.9", t1, t2, "0", "0", "0", "0", "0", "24", "0", "46", "64000", "800000", "3.14"}));

    // The end on a cellular link with an error: carrier asked, signal level doubled, code twice.
    setFacts(cellularFacts());
    auto& report = RVStreamReportInfo::shareInstance();
    report.setVideoBufferSendFrames(900);
    report.setAudioBufferSendFrames(1500);
    report.setTotalSendBytes(123456);
    qos->setVideoBufferDroppedFrames(4);
    qos->setAudioBufferDroppedFrames(2);
    qos->postStreamEndWithError(platform::Error::make("platform.http", -1004, "refused"));
    const Texts media = {"stream_end.v5", t2, "DEVICE-1", "1.2.0", "rtmp.quic", "push.example", "/live/cam1",
                         "req-7", "10.0.0.9"};
    Texts expected = media;
    for (const char* f : {"", "", "2000", "900", "4", "1500", "2", "123456", "0", "Test Phone", "Linux", "6.1.0-test",
                          "com.example.app", "2.5", "0", "0.00", "0", "0.00", "rivulet-1.2.0;librtmp-7", "0", "LTE",
                          "192.0.2.7", "192.0.2.53", "-", "Carrier X", "0", "6", "0", "0", "0", "-", "-1004", "-1004"})
        expected.push_back(f);
    expected[9] = t0;
    expected[10] = t2;
    EXPECT_EQ(last(RVQoSStreamEndPostNotification), expected);

    // Right after, on Wi-Fi without an error: no start time, counters zeroed, carrier "-".
    setFacts(wifiFacts());
    qos->postStreamEndWithError(nullptr);
    Texts second = last(RVQoSStreamEndPostNotification);
    ASSERT_EQ(second.size(), 42u);
    EXPECT_EQ((Texts(second.begin() + 9, second.begin() + 18)),
              (Texts{"0", t2, "2000", "0", "0", "0", "0", "0", "0"}));
    EXPECT_EQ(second[29], "WIFI");
    EXPECT_EQ(second[32], "HomeNet");
    EXPECT_EQ(second[33], "-");
    EXPECT_EQ(second[35], "0");
    EXPECT_EQ(second[40], "0");
    EXPECT_EQ(second[41], "0");
}

TEST_F(QoSRecorder, NetworkAndAudioRecordsAndTheirNotificationNames) {
    qos->setSdkVersion("1.2.0");
    RVQoSDeviceFacts f = cellularFacts();
    f.localIP = std::nullopt;
    setFacts(f);
    const std::string t = now();
    qos->postNetworkChange();
    EXPECT_EQ(last("rova.noitificaiton.qos.network"),
              (Texts{"network_change.v5", t, "DEVICE-1", "1.2.0", "Test Phone", "Linux", "6.1.0-test", "com.example.app",
                     "2.5", "LTE", "-", "192.0.2.53", "-", "Carrier X", "0", "0"}));
    qos->postAudioInterruptBegan();
    EXPECT_EQ(last("rova.notification.qos.ios_audio_interrupt_began"),
              (Texts{"ios_audio_interrupt_began.v5", t, "DEVICE-1", "1.2.0"}));
    qos->postAudioInterruptEnd();
    EXPECT_EQ(last("rova.notification.qos.ios_audio_interrupt_end"),
              (Texts{"ios_audio_interrupt_end.v5", t, "DEVICE-1", "1.2.0"}));
    EXPECT_STREQ(RVQoSStreamStartPostNotification, "rova.notification.qos.stream_start");
    EXPECT_STREQ(RVQoSStreamPostNotification, "rova.notification.qos.stream");
    EXPECT_STREQ(RVQoSStreamEndPostNotification, "rova.notification.qos.stream_end");
}

// Texts that hold separators, or nothing, keep every line one line of the same fields.
TEST_F(QoSRecorder, TextsAreEscapedAndEmptyOnesDashed) {
    RVQoSDeviceFacts f = wifiFacts();
    f.wifiName = std::string("Home\tNet\nwork\r", 14) + std::string(1, '\0') + "x";
    f.deviceName = "";
    setFacts(f);
    qos->setReqID("a\tb");
    qos->postNetworkChange();
    Texts network = last(RVQoSNetworkPostNotification);
    ASSERT_EQ(network.size(), 16u);
    EXPECT_EQ(network[12], "Home Net work  x");
    EXPECT_EQ(network[4], "-");
    EXPECT_EQ(network[3], "-");  // no SDK version set

    // No push URL at all: scheme, domain and path are dashes, QUIC still marked.
    qos->setQuicEnable(true);
    const Texts media = texts(qos->getMediaBaseInfoWithType("stream.v5"));
    EXPECT_EQ((Texts(media.begin() + 4, media.end())), (Texts{"-.quic", "-", "-", "a b", "-"}));

    // A record from anywhere becomes exactly one line of its fields.
    RVQoSRecord raw = {std::string("x\ny"), std::string(), int64_t{-5}, uint64_t{7}, std::string("z\tw")};
    EXPECT_EQ(RVQoSReportLine(raw), "x y\t-\t-5\t7\tz w\n");
}

// The query's secrets reach neither the records nor the log lines; the stream name (often
// the stream key) stays in the records' path and is shortened in the log lines.
TEST_F(QoSRecorder, PushURLSecretsReachNoRecordAndNoLogLine) {
    LogCapture log;
    configure();
    qos->setPushURL(
        platform::URL::parse("rtmp://ingest.example/live/streamkey?key=ZZ-KEY&token=ZZ-TOKEN&nonce=ZZ-NONCE"));
    auto postAll = [&] {
        qos->postStreamStart();
        qos->resetStatisticTimerAndState();
        clock_.advanceMs(1000);
        qos->postStreaming();
        qos->postStreamEndWithError(nullptr);
    };
    postAll();
    size_t withPath = 0;
    for (const auto& s : seen()) {
        for (const auto& field : texts(s.record)) {
            EXPECT_EQ(field.find("ZZ-"), std::string::npos) << s.name;
            withPath += field == "/live/streamkey";
        }
    }
    EXPECT_GT(withPath, 0u);
    EXPECT_EQ(log.take("ZZ-"), 0u);
    postAll();
    EXPECT_EQ(log.take("qos:(stream"), 3u);  // the records were logged, without the secrets
    postAll();
    EXPECT_EQ(log.take(", /live/st\u2026, "), 3u);
    postAll();
    EXPECT_EQ(log.take("streamkey"), 0u);
}

// Figures that cannot be rates (negative, not a number, a period of no length) never wrap
// around into huge unsigned numbers.
TEST_F(QoSRecorder, RatesAndFiguresNeverWrapAround) {
    struct Case {
        double lastVideoFps;
        const char* expected;
    } cases[] = {
        {-5.0, "0"},
        {std::nan(""), "0"},
        {1e30, "18446744073709551615"},
        {29.97, "29"},
    };
    for (const auto& c : cases) {
        qos->setLastVideoFps(c.lastVideoFps);
        qos->postStreaming();
        EXPECT_EQ(last(RVQoSStreamPostNotification)[16], c.expected) << c.lastVideoFps;
    }

    // No period was started, then one of no length: counts stay counts, rates are 0.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 30; ++i) qos->statisticAddVideo(100);
        qos->statisticDropVideo(2);
        qos->postStreaming();
        Texts r = last(RVQoSStreamPostNotification);
        EXPECT_EQ(r[11], "0") << round;
        EXPECT_EQ(r[17], "2") << round;
    }
}

// Every frame dropped while records are taken lands in exactly one record.
TEST_F(QoSRecorder, ConcurrentCountsLandInExactlyOneRecord) {
    constexpr int kThreads = 4, kEach = 20000;
    qos->resetStatisticTimerAndState();
    std::atomic<int> running{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                qos->statisticDropVideo(1);
                qos->statisticDropVideoSource(1);
                qos->statisticAddVideo(10);
            }
            --running;
        });
    }
    while (running.load() > 0) qos->postStreaming();
    for (auto& t : threads) t.join();
    qos->postStreaming();
    uint64_t dropped = 0, droppedSource = 0;
    for (const auto& s : seen()) {
        Texts r = texts(s.record);
        dropped += std::stoull(r[17]);
        droppedSource += std::stoull(r[12]);
    }
    EXPECT_EQ(dropped, uint64_t(kThreads) * kEach);
    EXPECT_EQ(droppedSource, uint64_t(kThreads) * kEach);
}

TEST_F(QoSRecorder, UserInterfaceFrameRate) {
    // The arithmetic on given refresh times: nothing before one full second.
    qos->tick(100.0);
    for (int i = 1; i <= 45; ++i) qos->tick(100.0 + i * 0.02);  // 0.9 s at 50 Hz
    EXPECT_EQ(qos->uiFps(), 0u);
    for (int i = 46; i <= 50; ++i) qos->tick(100.0 + i * 0.02);
    EXPECT_EQ(qos->uiFps(), 50u);

    // Started, the counter runs on the main queue at the display's rate; stop ends it.
    auto started = RVStreamQoS::create();
    started->stop();  // never started: nothing
    started->start();
    started->start();  // a second start does nothing
    EXPECT_TRUE(started->isStart());
    platform::DispatchQueue::main()->sync([] {});
    for (int i = 0; i < 150 && started->uiFps() == 0; ++i) {
        clock_.advance(std::chrono::nanoseconds(16'666'667));
        platform::DispatchQueue::main()->sync([] {});
    }
    EXPECT_GE(started->uiFps(), 59u);
    EXPECT_LE(started->uiFps(), 60u);
    started->stop();
    EXPECT_TRUE(started->isStart());  // a recorder is started once
}

}  // namespace
