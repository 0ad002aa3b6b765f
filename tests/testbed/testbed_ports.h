#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cvn::testbed {

// Where the test bed's servers listen, inside its namespace (127.0.0.1 and ::1).
inline constexpr std::uint16_t kSshPort = 22;
inline constexpr std::uint16_t kSshPort2 = 2222;
inline constexpr std::uint16_t kHttpPort = 8080;    // GET /small, GET /1mib
inline constexpr std::uint16_t kEchoPort = 7777;    // sends back what it reads
inline constexpr std::uint16_t kSourcePort = 7778;  // sends Pattern bytes until the peer goes
inline constexpr std::uint16_t kSinkPort = 7779;    // reads and drops

inline constexpr const char* kSmallBody = "hello from the test bed\n";
inline constexpr std::size_t kBigBodySize = 1024 * 1024;

// Deterministic bytes that repeat every 251 bytes, so shifted or lost data shows.
inline std::vector<char> Pattern(std::size_t n) {
  std::vector<char> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<char>(i % 251);
  return v;
}

}  // namespace cvn::testbed
