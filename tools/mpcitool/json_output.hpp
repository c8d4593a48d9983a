// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <nlohmann/json.hpp>

namespace mpci::tool
{

// For --json: while an object lives, file descriptor 1 (stdout, std::cout
// and so the library's printf lines) goes to standard error, and write()
// puts the document on the original standard output. The library's lines
// stay visible and the JSON stays parseable.
class JsonOutput
{
  public:
    // Throws std::system_error when the descriptors cannot be set up.
    JsonOutput();
    // Flushes what the library buffered onto standard error, then gives
    // file descriptor 1 back.
    ~JsonOutput();
    JsonOutput(const JsonOutput&) = delete;
    JsonOutput& operator=(const JsonOutput&) = delete;

    // Writes the document, indented, and a newline.
    void write(const nlohmann::ordered_json& document);
    // Writes the document on one line (JSON Lines, one per event).
    void writeLine(const nlohmann::ordered_json& document);

  private:
    void writeText(const std::string& text);

    int jsonFd = -1;
};

} // namespace mpci::tool
