#pragma once
#include <chrono>
#include <string>

namespace lumvex {

// Local time as YYYY-MM-DDTHH:MM:SS[.ffffff], the fraction left out when it is zero.
std::string local_timestamp();
std::string local_timestamp(std::chrono::system_clock::time_point when);

}  // namespace lumvex
