// SPDX-License-Identifier: Apache-2.0
// Parts of mpcitool capture on their own: the introspection reader, on the
// XML that sd-bus and dbus-daemon write, and the limits of --probe that a
// command line cannot reach.
#include "arguments.hpp"
#include "introspection.hpp"
#include "probe_argument.hpp"

#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mpci::test
{
namespace
{

using tool::IntrospectedNode;
using tool::parseIntrospection;

// As sd-bus writes it for an object with children (abridged).
const char* const sdBusXml =
    R"xml(<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
 <interface name="org.freedesktop.DBus.Peer">
  <method name="Ping"/>
  <method name="GetMachineId">
   <arg type="s" name="machine_uuid" direction="out"/>
  </method>
 </interface>
 <interface name="xyz.openbmc_project.MCTP.Endpoint">
  <property name="EID" type="y" access="read">
   <annotation name="org.freedesktop.DBus.Property.EmitsChangedSignal" value="const"/>
  </property>
  <property name="NetworkId" type="u" access="read"/>
  <signal name="Changed"><arg type="a{sv}"/></signal>
 </interface>
 <!-- a comment with <node name="not-a-child"/> in it -->
 <node name="8"/>
 <node name="10"/>
</node>
)xml";

// The sample mixes in things that must not show up in the result: a node inside an XML comment,
// methods, a signal with its own argument, and an annotation nested in a property.
TEST(IntrospectionTest, ReadsChildrenInterfacesAndProperties)
{
    const IntrospectedNode node = parseIntrospection(sdBusXml);
    EXPECT_EQ(node.children, (std::vector<std::string>{"8", "10"}));
    ASSERT_EQ(node.interfaces.size(), 2u);
    // An interface without properties is still listed, with an empty map, so its presence can be
    // told from its absence.
    EXPECT_THAT(node.interfaces.at("org.freedesktop.DBus.Peer"),
                ::testing::IsEmpty());
    // Each property name maps to its D-Bus type signature; access and annotations are dropped.
    EXPECT_EQ(
        node.interfaces.at("xyz.openbmc_project.MCTP.Endpoint"),
        (std::map<std::string, std::string>{{"EID", "y"}, {"NetworkId", "u"}}));
}

TEST(IntrospectionTest, TakesWhatXmlAllowsAroundTheNames)
{
    struct Case
    {
        const char* name;
        const char* xml;
        std::vector<std::string> children;
    };
    // Names are compared after entity decoding: in the second case &amp; gives &, &#x41; is
    // hexadecimal 65 or A, and &#66; is decimal 66 or B, hence a&bAB. The root's own name, such as
    // /a in the first case, is never among the children.
    const Case cases[] = {
        {"an XML declaration, single quotes, blanks around =",
         "<?xml version='1.0'?><node name='/a'>\n<node name = 'b' /></node>",
         {"b"}},
        {"entities",
         "<node><node name=\"a&amp;b&#x41;&#66;\"/></node>",
         {"a&bAB"}},
        {"children of children are not this node's",
         "<node><node name=\"a\"><node name=\"deeper\"/></node></node>",
         {"a"}},
        {"an absolute child name names no child",
         "<node><node name=\"/x/y\"/><node name=\"z\"/></node>",
         {"z"}},
        {"an empty node", "<node/>", {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseIntrospection(c.xml).children, c.children);
    }
}

TEST(IntrospectionTest, RefusesWhatIsNoIntrospectionDocument)
{
    // Besides text that is no XML, these cover a wrong root, a second root, missing or unquoted
    // names, an unterminated comment, an unknown entity and a reference to character 0. In the
    // case with a named child and a single closing tag, that tag closes the child, so the outer
    // node stays open.
    const char* const cases[] = {
        "",
        "not xml",
        "<interface name=\"a.b\"/>",
        "<node>",
        "<node></interface>",
        "<node/><node/>",
        "<node><node/></node>",
        "<node><node name=\"a\"></node>",
        "<node><node name=a/></node>",
        "<node><!-- unterminated </node>",
        "<node><node name=\"&bogus;\"/></node>",
        "<node><node name=\"&#0;\"/></node>",
        "<node><interface/></node>",
    };
    for (const char* xml : cases)
    {
        SCOPED_TRACE(xml);
        // The exception type matters: anything else thrown by the parser, for instance a standard
        // library exception, fails the case too.
        EXPECT_THROW(parseIntrospection(xml), tool::IntrospectionError);
    }
}

// The text before the colon is a decimal EID, tried here at both ends of a byte, 255 and 0; the
// text after it is hexadecimal in either letter case.
TEST(ProbeArgumentTest, TakesEidAndPayloadUpToTheLargestPayload)
{
    const tool::Probe probe = tool::parseProbe("255:7E10ff");
    EXPECT_EQ(probe.eid, 255);
    EXPECT_EQ(probe.payload, (std::vector<std::uint8_t>{0x7e, 0x10, 0xff}));

    // Two digits make one byte, so 131070 digits give 65535 bytes of 0xaa. The size_t factor makes
    // the multiplication a size_t one, as the string constructor expects.
    const std::string largest = "0:" + std::string(size_t{2} * 65535, 'a');
    EXPECT_EQ(tool::parseProbe(largest).payload.size(), 65535u);
    // The exception is caught by hand because its text is checked as well; any other type escapes
    // and fails the test.
    try
    {
        // A whole extra byte is added, not one digit, so that the length is the only thing wrong
        // with the argument and not an odd digit count.
        tool::parseProbe(largest + "aa");
        ADD_FAILURE() << "a payload over 65535 bytes was taken";
    }
    catch (const tool::ArgumentError& e)
    {
        // The argument is 131074 characters long here, so the message quotes just its start
        // followed by dots.
        EXPECT_EQ(
            std::string(e.what()),
            "--probe \"0:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa...\": the "
            "payload is over 65535 bytes");
    }
}

} // namespace
} // namespace mpci::test
