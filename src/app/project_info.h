#pragma once

#include <string>
#include <string_view>

namespace cvn::app {

// What the program reads of its embedded project information.
struct ProjectInfo {
  std::string Name;  // the window title
  struct {
    std::string CompanyName;
    std::string Copyright;
    std::string ProductVersion;
  } Info;
};

// Decodes the project information. Never fails: a document that is not JSON gives an empty
// record, a key of the wrong kind leaves its field empty.
ProjectInfo DecodeProjectInfo(std::string_view json);

// The document built into this executable.
std::string_view EmbeddedProjectInfo();

}  // namespace cvn::app
