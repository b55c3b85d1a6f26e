 // Post-process program, OpenGL ES 2: whitening and reddening, then the colour out.
    color = blendWhiten(color, whiten);
    color = blendRedden(color, redden);
    gl_FragColor = vec4(clamp(color, 0.0, 1.0), sourceColor.a);
}
