 // Horizontal pass of the Gaussian pyramid: nine taps, imagestep apart, weights of a Gaussian
// of two taps' deviation. The first pass of the pyramid also applies the digital zoom
// (invZoom scales the coordinates about the centre); later passes get 1.
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#else
precision mediump float;
#endif
varying vec2 vUV;
uniform sampler2D source;
uniform vec2 imagestep;
uniform float invZoom;

void main() {
    vec2 uv = (vUV - 0.5) * invZoom + 0.5;
    vec2 d = vec2(imagestep.x, 0.0);
    vec4 sum = texture2D(source, uv) * 0.2042;
    sum += (texture2D(source, uv - d) + texture2D(source, uv + d)) * 0.1802;
    sum += (texture2D(source, uv - 2.0 * d) + texture2D(source, uv + 2.0 * d)) * 0.1238;
    sum += (texture2D(source, uv - 3.0 * d) + texture2D(source, uv + 3.0 * d)) * 0.0663;
    sum += (texture2D(source, uv - 4.0 * d) + texture2D(source, uv + 4.0 * d)) * 0.0276;
    gl_FragColor = sum;
}
