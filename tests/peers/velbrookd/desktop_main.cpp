// Stands in for the desktop program's own binary where the installer copies
// it beside the service: "--version" (or no argument) prints its version.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 1 || (argc == 2 && std::strcmp(argv[1], "--version") == 0)) {
    std::printf("velbrook %s\n", VELBROOK_VERSION);
    return 0;
  }
  std::fprintf(stderr, "usage: %s [--version]\n", argv[0]);
  return 64;
}
