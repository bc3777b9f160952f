// Bytes of an instrument's line as a person reads them, for logs, reports
// and schedules.
#pragma once

#include <string>

namespace sim {

// Bytes as text: line ends and other control bytes escaped (\r, \n, \x13).
std::string printable(const std::string& bytes);

}  // namespace sim
