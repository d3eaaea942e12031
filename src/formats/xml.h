// Small helpers over parsed XML documents, for the formats that are packages of XML parts.
#pragma once

#include <string>
#include <string_view>

namespace pugi {
class xml_node;
}  // namespace pugi

namespace korvo::formats {

// The element name without its namespace prefix: "w:body" is "body".
std::string_view LocalName(const char* name);

// The first child element whose local name is name; a null node when there is none.
pugi::xml_node ChildNamed(pugi::xml_node node, std::string_view name);

// The first element below node, depth first, whose local name is name; a null node when none.
pugi::xml_node FirstByLocalName(pugi::xml_node node, std::string_view name);

// Appends the node's own text and CDATA children (not those of its child elements) to out.
void AppendText(std::string& out, pugi::xml_node node);

}  // namespace korvo::formats
