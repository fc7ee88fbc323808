#version 450
// The overlay's vertices: ImGui's 2D position, texture coordinate and packed
// colour, mapped from the display rectangle to clip space.
layout(location = 0) in vec2 aPosition;
layout(location = 1) in vec2 aTexCoord;
layout(location = 2) in vec4 aColour;
layout(std140, set = 0, binding = 0) uniform Frame {
  vec2 uScale;
  vec2 uTranslate;
};
layout(location = 0) out vec4 vColour;
layout(location = 1) out vec2 vTexCoord;
void main() {
  vColour = aColour;
  vTexCoord = aTexCoord;
  gl_Position = vec4(aPosition * uScale + uTranslate, 0.0, 1.0);
}
