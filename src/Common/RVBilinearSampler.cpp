#include "Common/RVBilinearSampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

std::vector<RVBilinearSampler::Tap> RVBilinearSampler::taps(double origin, double step, int sourceSize, int from,
                                                            int to) {
    std::vector<Tap> out;
    out.reserve(static_cast<size_t>(std::max(0, to - from)));
    const int last = sourceSize - 1;
    for (int i = from; i < to; ++i) {
        const double u = origin + (i + 0.5) * step - 0.5;
        double whole = std::floor(u);
        long weight = std::lround((u - whole) * 256);
        if (weight == 256) {
            whole += 1;
            weight = 0;
        }
        const double a = std::clamp(whole, 0.0, static_cast<double>(last));
        const double b = std::clamp(whole + 1, 0.0, static_cast<double>(last));
        out.push_back({static_cast<int>(a), static_cast<int>(b), a == b ? 0 : static_cast<int>(weight)});
    }
    return out;
}

void RVBilinearSampler::prepare(const RVSampling& s, int sourceWidth, int sourceHeight, int x0, int x1, int y0,
                                int y1) {
    columns_ = taps(s.originX, s.stepX, sourceWidth, x0, x1);
    rows_ = taps(s.originY, s.stepY, sourceHeight, y0, y1);
    y0_ = y0;
    spanFirst_ = sourceWidth;
    spanEnd_ = 0;
    shiftOnly_ = !columns_.empty();
    for (size_t k = 0; k < columns_.size(); ++k) {
        const Tap& t = columns_[k];
        spanFirst_ = std::min(spanFirst_, t.first);
        spanEnd_ = std::max(spanEnd_, t.second + 1);
        if (t.weight != 0 || t.first != columns_.front().first + static_cast<int>(k)) shiftOnly_ = false;
    }
    if (columns_.empty()) spanFirst_ = spanEnd_ = 0;
    blended_.resize(static_cast<size_t>(std::max(0, spanEnd_ - spanFirst_)) * 4);
}

void RVBilinearSampler::sampleRow(const uint8_t* source, size_t stride, int y, uint8_t* out) {
    if (columns_.empty()) return;
    const Tap& r = rows_[static_cast<size_t>(y - y0_)];
    const size_t spanBytes = static_cast<size_t>(spanEnd_ - spanFirst_) * 4;
    const uint8_t* upper = source + stride * static_cast<size_t>(r.first) + static_cast<size_t>(spanFirst_) * 4;
    const uint8_t* row = upper;
    if (r.weight != 0) {
        const uint8_t* lower = source + stride * static_cast<size_t>(r.second) + static_cast<size_t>(spanFirst_) * 4;
        const int w = r.weight;
        const int keep = 256 - w;
        uint8_t* mixed = blended_.data();
        for (size_t k = 0; k < spanBytes; ++k) {
            mixed[k] = static_cast<uint8_t>((upper[k] * keep + lower[k] * w + 128) >> 8);
        }
        row = mixed;
    }
    if (shiftOnly_) {
        std::memcpy(out, row + static_cast<size_t>(columns_.front().first - spanFirst_) * 4, columns_.size() * 4);
        return;
    }
    for (const Tap& t : columns_) {
        const uint8_t* a = row + static_cast<size_t>(t.first - spanFirst_) * 4;
        const uint8_t* b = row + static_cast<size_t>(t.second - spanFirst_) * 4;
        const int w = t.weight;
        const int keep = 256 - w;
        out[0] = static_cast<uint8_t>((a[0] * keep + b[0] * w + 128) >> 8);
        out[1] = static_cast<uint8_t>((a[1] * keep + b[1] * w + 128) >> 8);
        out[2] = static_cast<uint8_t>((a[2] * keep + b[2] * w + 128) >> 8);
        out[3] = static_cast<uint8_t>((a[3] * keep + b[3] * w + 128) >> 8);
        out += 4;
    }
}
