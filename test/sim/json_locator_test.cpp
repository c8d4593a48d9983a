// SPDX-License-Identifier: Apache-2.0
// The locator that gives fixture errors their line: pointers through
// objects and arrays, escapes in keys and pointers, and text (strings,
// comments) that must not be taken for structure.
#include "json_locator.hpp"

#include <gtest/gtest.h>

namespace mpci::sim
{
namespace
{

// Feeds locateLine a table of JSON texts, each with a pointer and the part wanted, and compares
// the line it gives. An empty result is turned into 0, so rows that must find a value and rows
// that must not share one comparison. The line breaks matter: they are placed so that a wrong
// reading tends to end on another line. Rows don't depend on each other, so their order is free.
TEST(JsonLocatorTest, FindsTheLineOfTheValueAtAPointer)
{
    struct Case
    {
        // Says what is broken when the row fails, not what the row expects.
        const char* fault;
        const char* text;
        // In JSON Pointer form: "" is the whole document, while "/" is the member whose key is
        // empty. In a key, ~1 stands for / and ~0 for ~.
        const char* pointer;
        JsonPart part;
        std::size_t line; // 0: not found
    };
    const Case cases[] = {
        {"root not at its first token", "\n\n  {}", "", JsonPart::value, 3},
        {"top-level member not found",
         "{\n  \"absent\": [],\n  \"objects\": []\n}", "/objects",
         JsonPart::value, 3},
        {"nested member not found",
         "{\"mctp\": {\n  \"endpoints\": {\n    \"8\": {\n"
         "      \"failFirst\": 1}}}}",
         "/mctp/endpoints/8/failFirst", JsonPart::value, 4},
        {"array index not followed",
         "{\"objects\": [\n  {\"path\": \"/a\"},\n  {\"path\": \"/b\",\n"
         "   \"service\": \"s\"}]}",
         "/objects/1/service", JsonPart::value, 4},
        {"nested arrays not followed", "[[0,\n  1],\n [2,\n  3]]", "/1/1",
         JsonPart::value, 4},
        {"a member of a nested object taken for the top-level one",
         "{\"a\": [[{\"b\": 1}],\n  {\"b\": 2}],\n \"b\": 3}", "/b",
         JsonPart::value, 3},
        {"~1 not read as /", "{\"faults\": {\"/x\": 1,\n  \"/a/b\": 2}}",
         "/faults/~1a~1b", JsonPart::value, 2},
        {"~0 not read as ~", "{\"a/b\": 1,\n \"a~b\": 2}", "/a~0b",
         JsonPart::value, 2},
        {"~01 read as / instead of ~1", "{\"/\": 1,\n \"~1\": 2}", "/~01",
         JsonPart::value, 2},
        {"escapes in a key not decoded",
         "{\"x\": 0,\n \"a\\/b\\u0041\\\"\": 1}", "/a~1bA\"", JsonPart::value,
         2},
        {"surrogate pair in a key not decoded",
         "{\"x\": 0,\n \"\\ud83d\\ude00\": 1}", "/\xf0\x9f\x98\x80",
         JsonPart::value, 2},
        {"the empty key not found", "{\"x\": 0,\n \"\": 1}", "/",
         JsonPart::value, 2},
        {"braces and quotes in strings taken for structure",
         "{\"a\": \"}{][\\\"\", \"b\": [\"]\", \"\\\\\"],\n \"c\": 1}", "/c",
         JsonPart::value, 2},
        {"comment markers in a string taken for a comment",
         "{\"a\": \"// {\", \"b\": \"/* [\",\n \"c\": 1}", "/c",
         JsonPart::value, 2},
        {"braces in comments taken for structure",
         "// {\n{ /* } \" ] */ \"a\": {\"x\": 1 // }\n},\n \"b\": 2}", "/b",
         JsonPart::value, 4},
        {"a comment between key and value not skipped",
         "{\"a\": 0, \"b\" /* : */ :\n  // x\n  7}", "/b", JsonPart::value, 3},
        {"multi-line value not given its first line",
         "{\"value\":\n  [1,\n   2]}", "/value", JsonPart::value, 2},
        {"element of a multi-line value not found",
         "{\"value\":\n  [1,\n   2]}", "/value/1", JsonPart::value, 3},
        {"key line not given for a fault in the key", "{\"scrip\":\n  [1]}",
         "/scrip", JsonPart::key, 1},
        {"array element without a key not given its value line", "[0,\n 1]",
         "/1", JsonPart::key, 2},
        {"the last of duplicate keys not the one taken",
         "{\"a\": 1,\n \"a\": 2}", "/a", JsonPart::value, 2},
        {"missing member found", "{\"a\": 1}", "/b", JsonPart::value, 0},
        {"index past the end found", "[0, 1]", "/2", JsonPart::value, 0},
        {"index with a leading zero found", "[0, 1]", "/01", JsonPart::value,
         0},
        {"an index not read as a key of an object", "{\"1\": 0,\n \"0\": 5}",
         "/0", JsonPart::value, 2},
        {"member of an array found", "[{\"a\": 1}]", "/a", JsonPart::value, 0},
        {"member of a scalar found", "{\"a\": \"b\"}", "/a/b", JsonPart::value,
         0},
        {"pointer without leading / found", "{\"a\": 1}", "a", JsonPart::value,
         0},
        {"bad ~ escape found", "{\"~2\": 1}", "/~2", JsonPart::value, 0},
        {"empty text found", " // only a comment\n", "", JsonPart::value, 0},
        {"unterminated comment found", "{\"a\": 1 /* ", "/a", JsonPart::value,
         0},
    };
    for (const Case& c : cases)
    {
        // The comparison below prints only two numbers, so the trace is what identifies the
        // failing row.
        SCOPED_TRACE(c.fault);
        // EXPECT lets the remaining rows run after a mismatch.
        EXPECT_EQ(locateLine(c.text, c.pointer, c.part).value_or(0), c.line);
    }
}

} // namespace
} // namespace mpci::sim
