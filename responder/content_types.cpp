#include "responder/content_types.hpp"

#include <array>

#include "responder/type_table.hpp"

namespace dovecote::responder {
namespace {

constexpr std::array<std::string_view, 2> kGlobFiles = {
    "/usr/local/share/mime/globs2",
    "/usr/share/mime/globs2",
};
constexpr std::array<std::string_view, 4> kTypeFiles = {
    "/etc/mime.types",
    "/etc/apache2/mime.types",
    "/etc/apache/mime.types",
    "/etc/httpd/conf/mime.types",
};

// Built on the first lookup, not at start-up, so a server that only lists
// directories never reads the files. The static's initialisation is the
// one synchronisation point: concurrent first callers wait for it, and
// every later read is of an immutable table.
const TypeTable& systemTable() {
  static const TypeTable table = TypeTable::fromFiles(kGlobFiles, kTypeFiles);
  return table;
}

}  // namespace

std::string_view extensionOf(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

std::string_view typeByExtension(std::string_view extension) {
  return systemTable().lookup(extension);
}

}  // namespace dovecote::responder
