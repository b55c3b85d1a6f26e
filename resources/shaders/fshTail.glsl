 // Post-process program, OpenGL ES 3: whitening and reddening, then the colour out.
    color = blendWhiten(color, whiten);
    color = blendRedden(color, redden);
    wispFragColor = vec4(clamp(color, 0.0, 1.0), sourceColor.a);
}
