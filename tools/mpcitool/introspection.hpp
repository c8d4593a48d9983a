// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mpci::tool
{

// What org.freedesktop.DBus.Introspectable.Introspect says of one node.
struct IntrospectedNode
{
    // The names of its child nodes, relative to it ("8", "PCIe_Slot_1").
    std::vector<std::string> children;
    // Its interfaces, each with its properties: name -> D-Bus signature
    // ("" when the document gives none).
    std::map<std::string, std::map<std::string, std::string>> interfaces;
};

class IntrospectionError : public std::runtime_error
{
  public:
    using std::runtime_error::runtime_error;
};

// Reads the introspection XML of one node: the outer <node> element, its
// direct <node name> children, its <interface> elements and their
// <property> elements; everything else is skipped. Throws
// IntrospectionError for text that is not such a document.
IntrospectedNode parseIntrospection(std::string_view xml);

} // namespace mpci::tool
