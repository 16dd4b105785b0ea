#include "responder/content_types.hpp"

namespace dovecote::responder {

std::string_view ExtensionOf(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}
std::string_view TypeByExtension(std::string_view) { return {}; }
std::string_view DetectContentType(std::string_view) { return "application/octet-stream"; }

}  // namespace dovecote::responder
