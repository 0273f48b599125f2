// A seed-to-key program for the tests, as a bootloader maker would ship one:
// `seedkey_stand_in INIT POLY SEED` prints the key the CRC with those constants gives for SEED
// (4 hex digits each); `seedkey_stand_in garbage SEED` prints something that is no key.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "can/seed_key.h"

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "garbage") == 0) {
    std::puts("licence server unreachable");
    return 0;
  }
  if (argc != 4) {
    std::fputs("usage: seedkey_stand_in INIT POLY SEED | garbage SEED\n", stderr);
    return 2;
  }
  const auto init = static_cast<uint16_t>(std::strtoul(argv[1], nullptr, 16));
  const auto poly = static_cast<uint16_t>(std::strtoul(argv[2], nullptr, 16));
  const auto seed = static_cast<uint16_t>(std::strtoul(argv[3], nullptr, 16));
  std::printf("%04X\n", static_cast<unsigned>(keyFromSeedWith(seed, init, poly)));
  return 0;
}
