#include "common/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace cvn {
namespace {

using namespace std::string_view_literals;

// What one Log call writes to standard error.
std::string Written(std::string_view line) {
  std::fflush(stderr);
  std::FILE* capture = std::tmpfile();
  int saved = dup(STDERR_FILENO);
  dup2(fileno(capture), STDERR_FILENO);
  Log(line);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string out;
  std::rewind(capture);
  char buf[256];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, capture)) > 0;) out.append(buf, n);
  std::fclose(capture);
  return out;
}

TEST(LogTest, EveryCallIsOneStampedLineWithControlCharactersEscaped) {
  struct Case {
    std::string_view message;
    std::string_view written;
  };
  const Case cases[] = {
      {"forward 42 stopped", "forward 42 stopped"},
      {"名称 ünïcode", "名称 ünïcode"},
      {"", ""},
      {"id\n2027/01/01 00:00:00 forged", "id\\n2027/01/01 00:00:00 forged"},
      {"crlf\r\n", "crlf\\r\\n"},
      {"a\tb", "a\\tb"},
      {"\x1b[2Jcleared", "\\x1b[2Jcleared"},
      {"nul\0byte"sv, "nul\\x00byte"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
      {"\x80\xff invalid UTF-8 stays", "\x80\xff invalid UTF-8 stays"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) {
    std::string out = Written(c.message);
    // "2006/01/02 15:04:05 " then the message and one line end.
    ASSERT_GE(out.size(), 21u) << c.message;
    EXPECT_EQ(out[4], '/');
    EXPECT_EQ(out[19], ' ');
    EXPECT_EQ(out.substr(20), std::string(c.written) + "\n") << c.message;
    EXPECT_EQ(out.find('\n'), out.size() - 1) << c.message;
  }
}

}  // namespace
}  // namespace cvn
