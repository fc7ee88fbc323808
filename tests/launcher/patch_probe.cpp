// Runs the --patch command in a process of its own: patch_probe <patch> <file> <result>.
#include "launcher/verbs.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  return zant::launcher::vcdiff::patchCli(argv[1], argv[2], argv[3]);
}
