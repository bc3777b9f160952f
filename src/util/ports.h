// The instruments' default TCP ports on their serial device servers: the
// charger's default endpoints (CMakeLists.txt reads them from here), the
// simulator's default addresses and the tests' fixed ports.
#pragma once

#include <cstdint>

constexpr std::uint16_t SUPPLY_DEFAULT_PORT = 3002;
constexpr std::uint16_t PACK_DEFAULT_PORT = 10001;
