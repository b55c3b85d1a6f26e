 // Post-process program, OpenGL ES 3: inputs and uniforms.
in vec2 vUV;
out vec4 wispFragColor;
uniform sampler2D original;
uniform sampler2D gaussianLevel1;
uniform sampler2D gaussianLevel2;
uniform sampler2D gaussianLevel3;
uniform sampler2D gaussianLevel4;
uniform sampler2D lut;
uniform sampler2D lens_auxilary;
uniform sampler2D style_auxilary;
uniform uint mirror;
uniform uint stretchFace;
uniform float beautify;
uniform float whiten;
uniform float redden;
uniform float localtonemappingstrength;
uniform int localtonemappingtype;
uniform int imageWidth;
uniform int blurlevel;
uniform vec2 imagestep;
uniform vec2 wvh;
uniform float frameCount;
uniform int direction;
uniform float commonInput;
uniform float invZoom;
bool wispStretchOn() { return stretchFace != 0u; }
bool wispMirrored() { return mirror != 0u; }
