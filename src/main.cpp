#include <cstdio>

#include "velbrook/hex.h"

int main() {
  const unsigned char probe[] = {0x76, 0x62};
  std::printf("velbrook %s: core built (%s)\n", VELBROOK_VERSION,
              velbrook::hex::encode(probe).c_str());
  return 0;
}
