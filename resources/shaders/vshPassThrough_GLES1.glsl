 // Vertex stage of every other program: the position as given, the coordinate handed on.
attribute vec2 position;
attribute vec2 texCoord;
varying vec2 vUV;
void main() {
    vUV = texCoord;
    gl_Position = vec4(position, 0.0, 1.0);
}
