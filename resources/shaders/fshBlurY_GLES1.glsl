 // Vertical pass of the Gaussian pyramid: nine taps, imagestep apart, the same weights as the
// horizontal pass.
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#else
precision mediump float;
#endif
varying vec2 vUV;
uniform sampler2D source;
uniform vec2 imagestep;

void main() {
    vec2 d = vec2(0.0, imagestep.y);
    vec4 sum = texture2D(source, vUV) * 0.2042;
    sum += (texture2D(source, vUV - d) + texture2D(source, vUV + d)) * 0.1802;
    sum += (texture2D(source, vUV - 2.0 * d) + texture2D(source, vUV + 2.0 * d)) * 0.1238;
    sum += (texture2D(source, vUV - 3.0 * d) + texture2D(source, vUV + 3.0 * d)) * 0.0663;
    sum += (texture2D(source, vUV - 4.0 * d) + texture2D(source, vUV + 4.0 * d)) * 0.0276;
    gl_FragColor = sum;
}
