// The workspace's static files (style sheet, icon), built into the program
// from server/web/static/ and served under /static/.
#pragma once

#include <string_view>

namespace server::web {

struct StaticFile {
  std::string_view Name;  // the file name under /static/
  std::string_view Type;  // its media type
  std::string_view Body;
  std::string_view Tag;   // the first 16 hex digits of its SHA-256, for ETag and addresses
};

// The built-in file with this exact name, or nullptr.
const StaticFile* FindStatic(std::string_view name);

}  // namespace server::web
