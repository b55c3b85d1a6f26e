 // The watermark, premultiplied, for blending over the picture with (ONE, ONE_MINUS_SRC_ALPHA):
// grey scales its colour (1 keeps it), alpha its whole weight (1 keeps it).
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#else
precision mediump float;
#endif
varying vec2 vUV;
uniform sampler2D watermark;
uniform float grey;
uniform float alpha;

void main() {
    vec4 c = texture2D(watermark, vUV);
    gl_FragColor = vec4(c.rgb * grey, c.a) * alpha;
}
