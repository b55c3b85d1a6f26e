#include "platform/media/X264Encoder.h"

#include <x264.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/runtime/Log.h"
#include "platform/runtime/LogTags.h"

namespace platform {

namespace {

// Function-local, so a static initialiser elsewhere may set the tuning before main.
struct TuningStore {
    std::mutex mutex;
    X264Tuning tuning;
};
TuningStore& tuningStore() {
    static TuningStore store;
    return store;
}

void x264Log(void*, int level, const char* format, va_list args) {
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (level <= X264_LOG_ERROR) {
        RVLogError(kRVLogTagEncode, "x264: %s", text);
    } else if (level == X264_LOG_WARNING) {
        RVLogWarn(kRVLogTagEncode, "x264: %s", text);
    } else {
        RVLogDebug(kRVLogTagEncode, "x264: %s", text);
    }
}

int kbit(int64_t bitsPerSecond) { return static_cast<int>(std::clamp<int64_t>((bitsPerSecond + 500) / 1000, 1, 2000000)); }

// Average-bitrate control always runs with a VBV limit (the peak asked for, or the average
// itself): x264 can move a VBV limit on a running encoder but not the average it aims at, so
// the limit is what later rate changes steer.
void applyRate(x264_param_t& p, int64_t average, int64_t max, double bufferSeconds) {
    if (average > 0) {
        p.rc.i_rc_method = X264_RC_ABR;
        p.rc.i_bitrate = kbit(average);
    } else {
        p.rc.i_rc_method = X264_RC_CRF;
        p.rc.f_rf_constant = 23;
    }
    const int64_t peak = max > 0 ? max : average;
    if (peak > 0) {
        p.rc.i_vbv_max_bitrate = kbit(peak);
        p.rc.i_vbv_buffer_size = std::max(1, static_cast<int>(p.rc.i_vbv_max_bitrate * std::max(bufferSeconds, 0.1)));
    } else {
        p.rc.i_vbv_max_bitrate = 0;
        p.rc.i_vbv_buffer_size = 0;
    }
}

// The average x264 aims at for these settings: it takes a peak below the average as
// constant bitrate at the peak.
int averageTarget(const x264_param_t& p) {
    const int peak = p.rc.i_vbv_max_bitrate;
    return peak > 0 && p.rc.i_vbv_buffer_size > 0 && peak < p.rc.i_bitrate ? peak : p.rc.i_bitrate;
}

// The SPS and PPS of an open encoder, without their length prefixes.
bool parameterSets(x264_t* encoder, std::vector<uint8_t>& sps, std::vector<uint8_t>& pps) {
    sps.clear();
    pps.clear();
    x264_nal_t* nals = nullptr;
    int count = 0;
    if (x264_encoder_headers(encoder, &nals, &count) < 0) return false;
    for (int i = 0; i < count; ++i) {
        if (nals[i].i_payload <= 4) continue;
        std::vector<uint8_t> unit(nals[i].p_payload + 4, nals[i].p_payload + nals[i].i_payload);
        if (nals[i].i_type == NAL_SPS && sps.empty()) sps = std::move(unit);
        if (nals[i].i_type == NAL_PPS && pps.empty()) pps = std::move(unit);
    }
    return sps.size() >= 4 && !pps.empty();
}

}  // namespace

X264Tuning x264Tuning() {
    std::lock_guard<std::mutex> lock(tuningStore().mutex);
    return tuningStore().tuning;
}

void setX264Tuning(const X264Tuning& tuning) {
    std::lock_guard<std::mutex> lock(tuningStore().mutex);
    tuningStore().tuning = tuning;
}

std::optional<H264ProfileLevel> parseH264ProfileLevel(std::string_view name) {
    constexpr std::string_view kPrefix = "H264_";
    if (!name.starts_with(kPrefix)) return std::nullopt;
    name.remove_prefix(kPrefix.size());
    H264ProfileLevel out;
    for (const auto& [word, profile] : {std::pair{"Baseline_", "baseline"}, {"Main_", "main"}, {"High_", "high"}}) {
        if (name.starts_with(word)) {
            out.profile = profile;
            name.remove_prefix(std::string_view(word).size());
            break;
        }
    }
    if (out.profile.empty()) return std::nullopt;
    if (name == "AutoLevel") return out;
    if (name.size() != 3 || name[1] != '_' || name[0] < '1' || name[0] > '5' || name[2] < '0' || name[2] > '2')
        return std::nullopt;
    out.level = (name[0] - '0') * 10 + (name[2] - '0');
    return out;
}

struct X264Encoder::Handle {
    x264_param_t param{};
    x264_t* encoder = nullptr;
    x264_picture_t in{};
    ~Handle() {
        if (encoder) x264_encoder_close(encoder);
    }
};

std::unique_ptr<X264Encoder> X264Encoder::open(const X264Settings& s, std::string* error) {
    auto fail = [&](std::string why) -> std::unique_ptr<X264Encoder> {
        if (error) *error = std::move(why);
        return nullptr;
    };
    if (s.width <= 0 || s.height <= 0 || (s.width % 2) || (s.height % 2)) return fail("width and height must be even and positive");
    if (s.frameRate <= 0 || s.timebase <= 0) return fail("frame rate and timebase must be positive");
    const X264Tuning tuning = x264Tuning();

    std::unique_ptr<X264Encoder> e(new X264Encoder());
    e->settings_ = s;
    e->handle_ = std::make_unique<Handle>();
    x264_param_t& p = e->handle_->param;
    if (x264_param_default_preset(&p, tuning.preset.c_str(), "zerolatency") < 0)
        return fail("unknown x264 preset " + tuning.preset);
    p.pf_log = x264Log;
    p.i_log_level = X264_LOG_WARNING;
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    p.i_threads = tuning.threads > 0 ? tuning.threads : std::min(cores, 4);
    p.b_sliced_threads = 1;
    p.i_width = s.width;
    p.i_height = s.height;
    p.i_csp = X264_CSP_I420;
    p.i_fps_num = static_cast<uint32_t>(s.frameRate);
    p.i_fps_den = 1;
    p.i_timebase_num = 1;
    p.i_timebase_den = static_cast<uint32_t>(s.timebase);
    p.b_vfr_input = s.variableFrameRate ? 1 : 0;
    if (s.keyFrameInterval > 0) {
        p.i_keyint_max = s.keyFrameInterval;
        p.i_keyint_min = std::max(1, std::min(s.keyFrameInterval / 10, s.keyFrameInterval));
    }
    p.i_scenecut_threshold = 0;
    p.i_bframe = 0;
    p.b_cabac = s.cabac ? 1 : 0;
    p.i_level_idc = s.level;
    p.b_annexb = 0;
    p.b_repeat_headers = 0;
    p.b_aud = 0;
    // What the pictures are, stated in the SPS so that no player guesses (most guess BT.709
    // for HD): every picture reaches the encoder as BT.601 limited-range YCbCr (libyuv's and
    // the GPU's conversions of sRGB), whose primaries and transfer are BT.709's.
    p.vui.i_colmatrix = 6;  // SMPTE 170M (BT.601)
    p.vui.b_fullrange = 0;
    p.vui.i_colorprim = 1;  // BT.709
    p.vui.i_transfer = 1;   // BT.709
    applyRate(p, s.averageBitRate, s.maxBitRate, s.bufferSeconds);
    // x264 names the lowest profile the features in use need: High needs the 8x8 transform.
    if (s.profile == "high") p.analyse.b_transform_8x8 = 1;
    if (x264_param_apply_profile(&p, s.profile.c_str()) < 0) return fail("x264 refuses profile " + s.profile);

    e->handle_->encoder = x264_encoder_open(&p);
    if (!e->handle_->encoder) return fail("x264_encoder_open failed");
    x264_encoder_parameters(e->handle_->encoder, &p);

    if (!parameterSets(e->handle_->encoder, e->sps_, e->pps_)) return fail("x264 gave no SPS/PPS");
    e->openedRateMethod_ = p.rc.i_rc_method;
    e->openedBitrateKbit_ = p.rc.i_bitrate;
    x264_picture_init(&e->handle_->in);
    e->handle_->in.img.i_csp = X264_CSP_I420;
    e->handle_->in.img.i_plane = 3;
    return e;
}

X264Encoder::~X264Encoder() = default;

bool X264Encoder::encode(const I420Picture& picture, int64_t pts, Output& output) {
    if (picture.width != settings_.width || picture.height != settings_.height) return false;
    x264_picture_t& in = handle_->in;
    for (int i = 0; i < 3; ++i) {
        in.img.plane[i] = const_cast<uint8_t*>(picture.planes[i]);
        in.img.i_stride[i] = picture.strides[i];
    }
    // Rate control divides by the distance between timestamps: keep them strictly rising.
    if (started_ && pts <= lastPts_) pts = lastPts_ + 1;
    started_ = true;
    lastPts_ = pts;
    in.i_pts = pts;
    in.i_type = X264_TYPE_AUTO;

    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    const int size = x264_encoder_encode(handle_->encoder, &nals, &count, &in, &out);
    if (size <= 0 || count <= 0) return false;
    // The NAL units of one picture are contiguous, each behind its 4-byte length.
    output.accessUnit.assign(nals[0].p_payload, nals[0].p_payload + size);
    output.keyFrame = out.b_keyframe != 0;
    output.pts = out.i_pts;
    output.dts = out.i_dts;
    return true;
}

bool X264Encoder::reconfigureRate(int64_t averageBitRate, int64_t maxBitRate, double bufferSeconds) {
    x264_param_t p = handle_->param;
    applyRate(p, averageBitRate, maxBitRate, bufferSeconds);
    // The running x264 keeps aiming at the average it was opened with (its ceiling) and moves
    // only its VBV limit. A target at or below the ceiling is reached by lowering the limit to
    // it: no key frame, no new parameter sets. A target above the ceiling, or a change of rate
    // control method, takes a new encoder with the same settings (handle_->param holds the
    // level x264 chose, so the SPS and PPS come out the same bytes); the next picture is then
    // a key frame.
    const int target = averageTarget(p);
    const bool sameMethod = p.rc.i_rc_method == openedRateMethod_;
    const bool inPlace = sameMethod && (p.rc.i_rc_method != X264_RC_ABR || target <= openedBitrateKbit_);
    if (!inPlace) {
        if (reopen(p)) {
            settings_.averageBitRate = averageBitRate;
            settings_.maxBitRate = maxBitRate;
            settings_.bufferSeconds = bufferSeconds;
            return true;
        }
        RVLogWarn(kRVLogTagEncode, "x264: the new average bitrate needs other parameter sets; only the peak changes");
    }
    if (p.rc.i_rc_method == X264_RC_ABR && p.rc.i_vbv_max_bitrate > 0) {
        // Below the ceiling the limit is the target itself; at the ceiling the peak asked for.
        const int limit = target < openedBitrateKbit_ ? target : std::max(p.rc.i_vbv_max_bitrate, openedBitrateKbit_);
        p.rc.i_bitrate = std::min(target, openedBitrateKbit_);
        p.rc.i_vbv_max_bitrate = limit;
        p.rc.i_vbv_buffer_size = std::max(1, static_cast<int>(limit * std::max(bufferSeconds, 0.1)));
    }
    if (x264_encoder_reconfig(handle_->encoder, &p) < 0) return false;
    x264_encoder_parameters(handle_->encoder, &handle_->param);
    settings_.averageBitRate = averageBitRate;
    settings_.maxBitRate = maxBitRate;
    settings_.bufferSeconds = bufferSeconds;
    return true;
}

bool X264Encoder::reopen(const x264_param_t& param) {
    x264_param_t p = param;
    x264_t* fresh = x264_encoder_open(&p);
    if (!fresh) return false;
    std::vector<uint8_t> sps, pps;
    if (!parameterSets(fresh, sps, pps) || sps != sps_ || pps != pps_) {
        x264_encoder_close(fresh);
        return false;
    }
    x264_encoder_close(handle_->encoder);
    handle_->encoder = fresh;
    x264_encoder_parameters(fresh, &handle_->param);
    openedRateMethod_ = handle_->param.rc.i_rc_method;
    openedBitrateKbit_ = handle_->param.rc.i_bitrate;
    return true;
}

std::vector<uint8_t> makeAvcDecoderConfigurationRecord(const std::vector<uint8_t>& sps,
                                                       const std::vector<uint8_t>& pps) {
    if (sps.size() < 4 || sps.size() > 0xFFFF || pps.empty() || pps.size() > 0xFFFF) return {};
    std::vector<uint8_t> r = {0x01, sps[1], sps[2], sps[3], 0xFF, 0xE1,
                              static_cast<uint8_t>(sps.size() >> 8), static_cast<uint8_t>(sps.size())};
    r.insert(r.end(), sps.begin(), sps.end());
    r.insert(r.end(), {0x01, static_cast<uint8_t>(pps.size() >> 8), static_cast<uint8_t>(pps.size())});
    r.insert(r.end(), pps.begin(), pps.end());
    return r;
}

}  // namespace platform
