 // A plain copy of the picture on unit 0.
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#else
precision mediump float;
#endif
varying vec2 vUV;
uniform sampler2D original;
void main() {
    gl_FragColor = texture2D(original, vUV);
}
