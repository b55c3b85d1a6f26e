 // Post-process program, OpenGL ES 2: inputs and uniforms.
varying vec2 vUV;
uniform sampler2D original;
uniform sampler2D gaussianLevel1;
uniform sampler2D gaussianLevel2;
uniform sampler2D gaussianLevel3;
uniform sampler2D gaussianLevel4;
uniform sampler2D lut;
uniform sampler2D lens_auxilary;
uniform sampler2D style_auxilary;
uniform int mirror;
uniform int stretchFace;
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
bool wispStretchOn() { return stretchFace != 0; }
bool wispMirrored() { return mirror != 0; }
