 // Skin smoothing (OpenGL ES 2, two pyramid levels): each level pulls the colour towards
// itself where it agrees with the picture, so flat and softly shaded areas lose their grain
// while edges and features, where a blurred level differs from the picture, stay sharp. The
// strength mixes the result in.
    {
        vec3 smoothed = blendEdgeAware(color, texture(gaussianLevel1, levelUV).rgb, 0.045);
        smoothed = mix(smoothed, blendEdgeAware(color, texture(gaussianLevel2, levelUV).rgb, 0.030), 0.6);
        color = mix(color, smoothed, clamp(beautify, 0.0, 1.0));
    }
