/*
 * Samples BGRA pictures on the CPU in two passes per output row. prepare() builds one tap table
 * for the output columns and one for the rows, and rebuilds them only when the geometry changes.
 * sampleRow() first mixes the output row's two source rows vertically over just the span of
 * columns that any tap reads. When the vertical weight is zero it uses the upper row directly
 * instead. It then mixes that row horizontally for each output column, or copies it when the
 * mapping is a whole-pixel shift. The SSE2 paths handle four pixels per step and the scalar loops
 * finish the rest with the same rounding.
 */
#include "Common/RVBilinearSampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Worked example: with origin 0 and step 2, column 0 gives u = 0.5, so it reads columns 0 and 1
// with weight 128, an even mix. With origin 0 and step 0.5, column 0 gives u = -0.25, whole -1 and
// weight 192. Both neighbours then clamp to 0, so the weight drops to 0 and the edge pixel is
// copied.
std::vector<RVBilinearSampler::Tap> RVBilinearSampler::taps(double origin, double step, int sourceSize, int from,
                                                            int to) {
    std::vector<Tap> out;
    out.reserve(static_cast<size_t>(std::max(0, to - from)));
    const int last = sourceSize - 1;
    for (int i = from; i < to; ++i) {
        // The -0.5 turns a pixel-centre position into the distance from the left neighbour's
        // centre.
        const double u = origin + (i + 0.5) * step - 0.5;
        double whole = std::floor(u);
        long weight = std::lround((u - whole) * 256);
        // A fraction of at least 255.5/256 would round to 256. Stepping to the next pixel with
        // weight 0 keeps every weight in the range 0..255.
        if (weight == 256) {
            whole += 1;
            weight = 0;
        }
        const double a = std::clamp(whole, 0.0, static_cast<double>(last));
        const double b = std::clamp(whole + 1, 0.0, static_cast<double>(last));
        // When both neighbours clamp to the same column the weight is forced to 0, so that case
        // never mixes.
        out.push_back({static_cast<int>(a), static_cast<int>(b), a == b ? 0 : static_cast<int>(weight)});
    }
    return out;
}

void RVBilinearSampler::prepare(const RVSampling& s, int sourceWidth, int sourceHeight, int x0, int x1, int y0,
                                int y1) {
    // A compositor asks for the same geometry frame after frame: the tables stand.
    const Geometry geometry{s.originX, s.stepX, s.originY, s.stepY, sourceWidth, sourceHeight, x0, x1, y0, y1};
    // An unchanged geometry returns before any table is rebuilt; the first call always builds,
    // because prepared_ starts false.
    if (prepared_ && geometry == geometry_) return;
    prepared_ = true;
    geometry_ = geometry;
    columns_ = taps(s.originX, s.stepX, sourceWidth, x0, x1);
    rows_ = taps(s.originY, s.stepY, sourceHeight, y0, y1);
    y0_ = y0;
    // The span starts inverted (first = width, end = 0), so the min and max below narrow it to the
    // taps actually read.
    spanFirst_ = sourceWidth;
    spanEnd_ = 0;
    // A shift needs every tap at weight 0 with first running consecutively. For example, origin 3
    // and step 1 give u = 3 + i exactly, so column i copies source column 3 + i.
    shiftOnly_ = !columns_.empty();
    for (size_t k = 0; k < columns_.size(); ++k) {
        const Tap& t = columns_[k];
        spanFirst_ = std::min(spanFirst_, t.first);
        spanEnd_ = std::max(spanEnd_, t.second + 1);
        if (t.weight != 0 || t.first != columns_.front().first + static_cast<int>(k)) shiftOnly_ = false;
    }
    // With no columns the span collapses to zero, blended_ becomes empty, and sampleRow() writes
    // nothing.
    if (columns_.empty()) spanFirst_ = spanEnd_ = 0;
    // Four bytes per span pixel: one BGRA row mixed vertically.
    blended_.resize(static_cast<size_t>(std::max(0, spanEnd_ - spanFirst_)) * 4);
}

namespace {

// Mixes two B, G, R, A pixels: a x (256 - w) + b x w, rounded, in two 16-bit lanes per half
// (no lane can carry into the next: 255 x 256 + 128 < 65536).
inline uint32_t mixPixels(uint32_t a, uint32_t b, uint32_t w) {
    // B and R sit in the low lanes and are shifted down after the multiply. G and A are masked in
    // place, because their products already sit one byte up. 0x00800080 adds 128 per lane for
    // rounding: a = 0, b = 255, w = 128 gives (32640 + 128) >> 8 = 128.
    const uint32_t keep = 256 - w;
    const uint32_t low = ((a & 0x00FF00FFu) * keep + (b & 0x00FF00FFu) * w + 0x00800080u) >> 8;
    const uint32_t high = ((a >> 8) & 0x00FF00FFu) * keep + ((b >> 8) & 0x00FF00FFu) * w + 0x00800080u;
    return (low & 0x00FF00FFu) | (high & 0xFF00FF00u);
}

inline uint32_t loadPixel(const uint8_t* p) {
    uint32_t v;
    // memcpy allows a pixel at any byte address to be read without an alignment assumption.
    std::memcpy(&v, p, 4);
    return v;
}

#if defined(__SSE2__)
// The same mix on eight bytes held as 16-bit lanes, with per-lane weights.
inline __m128i mixLanes(__m128i a, __m128i b, __m128i keep, __m128i weight) {
    // Each lane holds at most 255 x 256 + 128 = 65408, which fits in 16 bits unsigned, and the
    // logical shift treats it as unsigned.
    const __m128i sum = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(a, keep), _mm_mullo_epi16(b, weight)),
                                      _mm_set1_epi16(128));
    return _mm_srli_epi16(sum, 8);
}
#endif

// Two rows mixed byte for byte over `pixels` pixels.
void mixRows(const uint8_t* upper, const uint8_t* lower, size_t pixels, int weight, uint8_t* out) {
    size_t k = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i w = _mm_set1_epi16(static_cast<short>(weight));
    const __m128i keep = _mm_set1_epi16(static_cast<short>(256 - weight));
    // Sixteen bytes, four pixels per step, each unpacked into two halves of eight 16-bit lanes.
    for (; k + 4 <= pixels; k += 4) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(upper + 4 * k));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lower + 4 * k));
        const __m128i lo = mixLanes(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), keep, w);
        const __m128i hi = mixLanes(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), keep, w);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * k), _mm_packus_epi16(lo, hi));
    }
#endif
    // Handles the pixels left over after the four-pixel steps, and every pixel when SSE2 is
    // absent.
    for (; k < pixels; ++k) {
        const uint32_t v = mixPixels(loadPixel(upper + 4 * k), loadPixel(lower + 4 * k), static_cast<uint32_t>(weight));
        std::memcpy(out + 4 * k, &v, 4);
    }
}

}  // namespace

void RVBilinearSampler::sampleRow(const uint8_t* source, size_t stride, int y, uint8_t* out) {
    // prepare() must have been called first; the row index y - y0_ must fall within the prepared
    // rows.
    if (columns_.empty()) return;
    const Tap& r = rows_[static_cast<size_t>(y - y0_)];
    const size_t spanPixels = static_cast<size_t>(spanEnd_ - spanFirst_);
    const uint8_t* upper = source + stride * static_cast<size_t>(r.first) + static_cast<size_t>(spanFirst_) * 4;
    const uint8_t* row = upper;
    // At weight 0 the upper source row is read in place, with no copy into blended_.
    if (r.weight != 0) {
        const uint8_t* lower = source + stride * static_cast<size_t>(r.second) + static_cast<size_t>(spanFirst_) * 4;
        mixRows(upper, lower, spanPixels, r.weight, blended_.data());
        row = blended_.data();
    }
    if (shiftOnly_) {
        // A shift maps output columns onto consecutive source columns, so a single memcpy fills
        // the whole row.
        std::memcpy(out, row + static_cast<size_t>(columns_.front().first - spanFirst_) * 4, columns_.size() * 4);
        return;
    }
    const size_t n = columns_.size();
    size_t k = 0;
#if defined(__SSE2__)
    // Four output pixels at a time: their left and right neighbours gathered, then mixed
    // with each pixel's own weight in all four of its lanes.
    const __m128i zero = _mm_setzero_si128();
    for (; k + 4 <= n; k += 4) {
        const Tap* t = &columns_[k];
        auto gather = [&](auto pick) {
            return _mm_setr_epi32(static_cast<int>(loadPixel(row + static_cast<size_t>(pick(t[0])) * 4)),
                                  static_cast<int>(loadPixel(row + static_cast<size_t>(pick(t[1])) * 4)),
                                  static_cast<int>(loadPixel(row + static_cast<size_t>(pick(t[2])) * 4)),
                                  static_cast<int>(loadPixel(row + static_cast<size_t>(pick(t[3])) * 4)));
        };
        const __m128i a = gather([this](const Tap& tap) { return tap.first - spanFirst_; });
        const __m128i b = gather([this](const Tap& tap) { return tap.second - spanFirst_; });
        // Each pixel's weight fills all four of its B, G, R, A lanes. wLo serves pixels 0 and 1,
        // which unpacklo holds, and wHi serves pixels 2 and 3.
        const __m128i wLo = _mm_setr_epi16(short(t[0].weight), short(t[0].weight), short(t[0].weight), short(t[0].weight),
                                           short(t[1].weight), short(t[1].weight), short(t[1].weight), short(t[1].weight));
        const __m128i wHi = _mm_setr_epi16(short(t[2].weight), short(t[2].weight), short(t[2].weight), short(t[2].weight),
                                           short(t[3].weight), short(t[3].weight), short(t[3].weight), short(t[3].weight));
        const __m128i k256 = _mm_set1_epi16(256);
        const __m128i lo = mixLanes(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), _mm_sub_epi16(k256, wLo), wLo);
        const __m128i hi = mixLanes(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), _mm_sub_epi16(k256, wHi), wHi);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * k), _mm_packus_epi16(lo, hi));
    }
#endif
    for (; k < n; ++k) {
        const Tap& t = columns_[k];
        const uint32_t v = mixPixels(loadPixel(row + static_cast<size_t>(t.first - spanFirst_) * 4),
                                     loadPixel(row + static_cast<size_t>(t.second - spanFirst_) * 4),
                                     static_cast<uint32_t>(t.weight));
        std::memcpy(out + 4 * k, &v, 4);
    }
}
