// Reading a parsed libxml2 tree in tests: its elements in document order,
// an element's name, an attribute's value and the text content.
#pragma once

#include <libxml/tree.h>

#include <string>
#include <vector>

namespace tests::xml {

// Every element under and after n, depth first, into out.
inline void Collect(xmlNode* n, std::vector<xmlNode*>& out) {
  for (; n; n = n->next) {
    if (n->type == XML_ELEMENT_NODE) out.push_back(n);
    Collect(n->children, out);
  }
}

// Every element of doc in document order; none without a document.
inline std::vector<xmlNode*> Elements(xmlDoc* doc) {
  std::vector<xmlNode*> out;
  if (doc) Collect(xmlDocGetRootElement(doc), out);
  return out;
}

inline std::string Name(const xmlNode* n) { return reinterpret_cast<const char*>(n->name); }

// The attribute's value, empty when absent.
inline std::string Attr(xmlNode* n, const char* key) {
  xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(key));
  std::string s = v ? reinterpret_cast<const char*>(v) : "";
  xmlFree(v);
  return s;
}

// All text under n.
inline std::string Content(xmlNode* n) {
  xmlChar* v = xmlNodeGetContent(n);
  std::string s = v ? reinterpret_cast<const char*>(v) : "";
  xmlFree(v);
  return s;
}

}  // namespace tests::xml
