 // Luma of four neighbouring pixels per output texel: the plane is drawn through an RGBA view
// a quarter of its width, so texel i carries the luma of input pixels 4i .. 4i+3 in r, g, b, a.
// Input positions come from the fragment's column, so any width works; inv_width is the
// width of one input pixel in texture coordinates.
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#else
precision mediump float;
#endif
varying vec2 vUV;
uniform sampler2D original;
uniform float inv_width;

float lumaOf(float column) {
    vec3 c = texture2D(original, vec2((column + 0.5) * inv_width, vUV.y)).rgb;
    return dot(c, vec3(0.257, 0.504, 0.098)) + 0.0625;
}

void main() {
    float first = floor(gl_FragCoord.x) * 4.0;
    gl_FragColor = vec4(lumaOf(first), lumaOf(first + 1.0), lumaOf(first + 2.0), lumaOf(first + 3.0));
}
