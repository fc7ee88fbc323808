// Build step: writes each draw and fill program, in the form with explicit
// interfaces, to a file for the SPIR-V compiler, and their HLSL forms for
// the HLSL front end's check. Usage: write_programs DIR.
#include <cstdio>
#include <fstream>
#include <string>

#include "gpu/gs_gpu_programs.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: write_programs DIR\n", stderr);
    return 2;
  }
  const std::string dir = argv[1];
  const struct {
    const char* name;
    std::string text;
  } programs[] = {
      {"draw_vertex.vert", GSGpu::buildDrawVertexSource(true)},
      {"draw_fragment.frag", GSGpu::buildDrawFragmentSource(false, true)},
      {"draw_fragment_blend.frag", GSGpu::buildDrawFragmentSource(true, true)},
      {"fill_vertex.vert", GSGpu::buildFillVertexSource(true)},
      {"fill_fragment.frag", GSGpu::buildFillFragmentSource(true)},
      {"draw_vertex.vs.hlsl", GSGpu::buildDrawVertexHlsl()},
      {"draw_pixel.ps.hlsl", GSGpu::buildDrawPixelHlsl(false)},
      {"draw_pixel_blend.ps.hlsl", GSGpu::buildDrawPixelHlsl(true)},
      {"fill_vertex.vs.hlsl", GSGpu::buildFillVertexHlsl()},
      {"fill_pixel.ps.hlsl", GSGpu::buildFillPixelHlsl()},
  };
  for (const auto& p : programs) {
    std::ofstream out(dir + "/" + p.name, std::ios::binary);
    out << p.text;
    if (!out) {
      std::fprintf(stderr, "write_programs: cannot write %s/%s\n", dir.c_str(), p.name);
      return 1;
    }
  }
  return 0;
}
