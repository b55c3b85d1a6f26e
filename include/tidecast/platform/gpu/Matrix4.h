#pragma once
// A 4 x 4 single-precision matrix, column-major (m[12], m[13], m[14] hold the translation).
// Element (column c, row r) is m[c * 4 + r], so "m30" is m[12].
#include <array>
#include <cstddef>

#include <tidecast/Export.h>

namespace platform::gpu {

struct TIDECAST_API Matrix4 {
    std::array<float, 16> m{};

    static Matrix4 identity() {
        Matrix4 r;
        r.m[0] = r.m[5] = r.m[10] = r.m[15] = 1.0f;
        return r;
    }
    static Matrix4 makeScale(float sx, float sy, float sz) {
        Matrix4 r = identity();
        r.m[0] = sx;
        r.m[5] = sy;
        r.m[10] = sz;
        return r;
    }
    // This matrix times a translation by (tx, ty, tz).
    Matrix4 translated(float tx, float ty, float tz) const {
        Matrix4 r = *this;
        for (int row = 0; row < 4; ++row) {
            r.m[12 + row] = m[row] * tx + m[4 + row] * ty + m[8 + row] * tz + m[12 + row];
        }
        return r;
    }
    float at(int column, int row) const { return m[static_cast<size_t>(column * 4 + row)]; }
    const float* data() const { return m.data(); }

    friend bool operator==(const Matrix4&, const Matrix4&) = default;
};

}  // namespace platform::gpu
