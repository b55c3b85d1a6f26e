 // Local tone mapping: the widest pyramid level is the neighbourhood's brightness; dark
// neighbourhoods are lifted and, from type 2 on, bright ones are brought down, each in
// proportion to the strength.
    {
        vec3 neighbourhood = blurlevel >= 4 ? texture(gaussianLevel4, levelUV).rgb
                                            : texture(gaussianLevel3, levelUV).rgb;
        float around = wispLuma(neighbourhood);
        float lift = max(0.5 - around, 0.0) * 0.8;
        float tame = localtonemappingtype >= 2 ? max(around - 0.6, 0.0) * 0.5 : 0.0;
        float s = clamp(localtonemappingstrength, 0.0, 1.0);
        vec3 lifted = blendScreen(color, color * lift * 2.0);
        color = mix(color, lifted, s);
        color = mix(color, color * (1.0 - tame), s);
    }
