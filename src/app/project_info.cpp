#include "app/project_info.h"

#include <nlohmann/json.hpp>

namespace cvn::app {

namespace {

void Text(const nlohmann::json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it != object.end() && it->is_string()) out = it->get<std::string>();
}

}  // namespace

ProjectInfo DecodeProjectInfo(std::string_view json) {
  ProjectInfo info;
  auto doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return info;
  Text(doc, "name", info.Name);
  if (auto it = doc.find("info"); it != doc.end() && it->is_object()) {
    Text(*it, "companyName", info.Info.CompanyName);
    Text(*it, "copyright", info.Info.Copyright);
    Text(*it, "productVersion", info.Info.ProductVersion);
  }
  return info;
}

}  // namespace cvn::app
