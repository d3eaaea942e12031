/*
 * Helpers that find elements of a pugixml tree by local name, ignoring any namespace prefix, and
 * gather a node's own text.
 */
#include "formats/xml.h"

#include <pugixml.hpp>

namespace korvo::formats {

// The split is at the last colon, so "a:b:c" gives "c"; the view points into name's storage, which
// must outlive it.
std::string_view LocalName(const char* name) {
  const std::string_view n(name);
  const std::size_t colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

pugi::xml_node ChildNamed(pugi::xml_node node, std::string_view name) {
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element && LocalName(child.name()) == name) return child;
  }
  return {};
}

// Each child is tested before its own subtree is searched, so the first match in document order
// wins.
pugi::xml_node FirstByLocalName(pugi::xml_node node, std::string_view name) {
  for (pugi::xml_node child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    if (LocalName(child.name()) == name) return child;
    if (pugi::xml_node found = FirstByLocalName(child, name)) return found;
  }
  return {};
}

void AppendText(std::string& out, pugi::xml_node node) {
  for (pugi::xml_node data = node.first_child(); data; data = data.next_sibling()) {
    if (data.type() == pugi::node_pcdata || data.type() == pugi::node_cdata) out += data.value();
  }
}

}  // namespace korvo::formats
