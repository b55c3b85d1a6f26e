 // Post-process program: where to sample. Digital zoom scales about the centre (the pyramid
// was built with it already); the face stretch, when on, squeezes the middle of the picture
// across its width (as the camera's orientation puts it) and leaves the borders in place.
vec2 wispZoom(vec2 p) { return (p - 0.5) * invZoom + 0.5; }

vec2 wispStretch(vec2 p) {
    if (!wispStretchOn()) return p;
    if (direction == 3 || direction == 4) {
        float x = p.x - 0.5;
        return vec2(0.5 + x * (1.0 + 0.12 * (1.0 - 4.0 * x * x)), p.y);
    }
    float y = p.y - 0.5;
    return vec2(p.x, 0.5 + y * (1.0 + 0.12 * (1.0 - 4.0 * y * y)));
}

void main() {
    vec2 levelUV = wispStretch(vUV);
    vec2 uv = wispZoom(levelUV);
