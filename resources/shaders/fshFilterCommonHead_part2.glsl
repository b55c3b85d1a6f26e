 // Post-process program: the picture's own colour at the sampling point.
    vec4 sourceColor = texture(original, uv);
    vec3 color = sourceColor.rgb;
