/*
 * Formats a time point as local time, giving whole seconds to strftime and appending the
 * microsecond remainder separately.
 */
#include "core/support/timestamp.h"

#include <ctime>

namespace lumvex {

std::string local_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(when);
  // The cast truncates toward zero: -0.25 s becomes 0, and stepping back to -1 leaves the fraction
  // .750000 instead of a negative one.
  if (secs > when) secs -= seconds(1);  // floor for times before the epoch
  auto micros = duration_cast<microseconds>(when - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (micros != 0) {
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros));
    out += frac;
  }
  return out;
}

std::string local_timestamp() {
  return local_timestamp(std::chrono::system_clock::now());
}

}  // namespace lumvex
