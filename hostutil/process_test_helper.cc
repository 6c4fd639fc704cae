// Kills every process named by argv[1]; its own command line holds that name too, so it must
// survive. Exits 0 after the call.
#include "hostutil/process.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  hostutil::KillAllProceesWithName(argv[1]);
  return 0;
}
