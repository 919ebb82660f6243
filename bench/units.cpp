/*
 * Brackets a benchmark's run between unit startup and shutdown, turning a std::exception into a
 * status so that FinalizeUnits still follows.
 */
#include "bench/units.h"

#include <cstdio>
#include <exception>

#include "engine/jzinit.h"
#include "engine/jzllwsck.h"
#include "platform/threads.h"

namespace bench {

int RunWithUnits(const char* program, const std::function<int()>& run) {
  InitializeUnits();
  SetMultiThread();
  // Stays 1 unless run() returns a status.
  int result = 1;
  if (!LoadWinsock()) {
    std::fprintf(stderr, "%s: no sockets\n", program);
  } else {
    try {
      result = run();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", program, e.what());
    }
  }
  FinalizeUnits();
  return result;
}

}  // namespace bench
