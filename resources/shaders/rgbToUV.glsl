 // Chroma of two neighbouring 2 x 2 blocks per output texel: the interleaved plane is drawn
// through an RGBA view a quarter of its width and half its height, so texel i carries
// (Cb, Cr) of pixels 4i, 4i+1 in r, g and of pixels 4i+2, 4i+3 in b, a. Each sample is taken
// between the block's four pixels, where linear filtering gives their mean.
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#else
precision mediump float;
#endif
varying vec2 vUV;
uniform sampler2D original;
uniform float inv_width;

vec2 chromaOf(vec3 c) {
    return vec2(dot(c, vec3(-0.148, -0.291, 0.439)) + 0.5, dot(c, vec3(0.439, -0.368, -0.071)) + 0.5);
}

void main() {
    float first = floor(gl_FragCoord.x) * 4.0;
    vec3 left = texture2D(original, vec2((first + 1.0) * inv_width, vUV.y)).rgb;
    vec3 right = texture2D(original, vec2((first + 3.0) * inv_width, vUV.y)).rgb;
    gl_FragColor = vec4(chromaOf(left), chromaOf(right));
}
