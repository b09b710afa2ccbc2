// Waits of tests that depend on other processes or windows. Under an emulator (the 32-bit Wine
// here runs through qemu) a process start costs about a minute, so such a wait is stretched by
// QMX_TIME_SCALE, or by 20 where QMX_EMULATED is 1 (set by cmake/wine-run.sh), and taken as it
// is otherwise. Only limits are stretched: a test never sleeps longer for it when things go well.
#pragma once

#include <cstdlib>
#include <string>

namespace qmxtest {

inline unsigned TimeScale() {
  if (const char* s = std::getenv("QMX_TIME_SCALE"); s != nullptr && std::atoi(s) > 0)
    return static_cast<unsigned>(std::atoi(s));
  if (const char* e = std::getenv("QMX_EMULATED"); e != nullptr && std::string(e) == "1") return 20;
  return 1;
}

// A time limit in milliseconds, stretched for emulated runs.
inline unsigned long Scaled(unsigned long ms) { return ms * TimeScale(); }

}  // namespace qmxtest
