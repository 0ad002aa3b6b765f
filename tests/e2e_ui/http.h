#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace cvn::e2e {

struct HttpResponse {
  int status = 0;
  std::string body;
};

// One HTTP/1.1 request to 127.0.0.1:port over a fresh connection ("Connection: close"). Nothing
// when the connection fails, times out or the answer cannot be read.
std::optional<HttpResponse> HttpRequest(std::uint16_t port, const std::string& method,
                                        const std::string& path, const std::string& body,
                                        std::chrono::milliseconds limit);

}  // namespace cvn::e2e
