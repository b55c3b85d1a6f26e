 // Post-process program: precision, blend modes and the colour helpers every later piece uses.
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#else
precision mediump float;
#endif

float wispLuma(vec3 c) { return dot(c, vec3(0.299, 0.587, 0.114)); }

vec3 blendMultiply(vec3 base, vec3 blend) { return base * blend; }
vec3 blendScreen(vec3 base, vec3 blend) { return 1.0 - (1.0 - base) * (1.0 - blend); }
vec3 blendOverlay(vec3 base, vec3 blend) {
    return mix(2.0 * base * blend, 1.0 - 2.0 * (1.0 - base) * (1.0 - blend), step(0.5, base));
}
vec3 blendSoftLight(vec3 base, vec3 blend) {
    return (1.0 - 2.0 * blend) * base * base + 2.0 * blend * base;
}
vec3 blendHardLight(vec3 base, vec3 blend) { return blendOverlay(blend, base); }
vec3 blendLighten(vec3 base, vec3 blend) { return max(base, blend); }
vec3 blendDarken(vec3 base, vec3 blend) { return min(base, blend); }
vec3 blendColorDodge(vec3 base, vec3 blend) { return min(base / max(1.0 - blend, 1e-3), 1.0); }
vec3 blendColorBurn(vec3 base, vec3 blend) { return 1.0 - min((1.0 - base) / max(blend, 1e-3), 1.0); }
vec3 blendLinearLight(vec3 base, vec3 blend) { return clamp(base + 2.0 * blend - 1.0, 0.0, 1.0); }

// Moves `c` towards the smoother `blurred` where the two agree (skin, flat areas) and keeps
// it where they differ (edges, features): a range weight on their distance, as a bilateral
// filter weighs its neighbours. `spread` is the squared distance at which the weight has
// fallen to 1/e.
vec3 blendEdgeAware(vec3 c, vec3 blurred, float spread) {
    vec3 d = c - blurred;
    float w = exp(-dot(d, d) / spread);
    return mix(c, blurred, w);
}

// Whitening: a screen of the picture with itself lifts the mid tones most and leaves black
// and white in place.
vec3 blendWhiten(vec3 c, float amount) {
    return mix(c, blendScreen(c, c), clamp(amount, 0.0, 1.0) * 0.6);
}

// Reddening: a soft light with a warm tint, strongest in the mid tones, weighted by how much
// of the colour is already red (skin) so that neutral areas move little.
vec3 blendRedden(vec3 c, float amount) {
    vec3 warm = blendSoftLight(c, vec3(0.78, 0.47, 0.42));
    float skin = clamp((c.r - max(c.g, c.b)) * 4.0 + 0.3, 0.0, 1.0);
    return mix(c, warm, clamp(amount, 0.0, 1.0) * 0.5 * skin);
}
