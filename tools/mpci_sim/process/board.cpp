// SPDX-License-Identifier: Apache-2.0
#include "process/board.hpp"

#include "fixture/fixture.hpp"
#include "fixture/object_parser.hpp"
#include "fixture/timeline_parser.hpp"
#include "fixture/value_parser.hpp"

namespace mpci::sim
{

using nlohmann::json;
using Pointer = json::json_pointer;

namespace
{

// Turns the JSON of a fixture into a Board. parseBoard() checks the names at the top level, then
// hands each member that is present to the parser for that part, and a missing member leaves its
// part of the Board at the default. The parts are not independent: "unreal" is read first, because
// it settles which object paths are accepted. A JSON pointer travels along with each value so that
// an error can name its place.
void parseAbsent(const json& entry, const Pointer& where, Board& board)
{
    requireType(entry, where, json::value_t::array,
                "an array of service names");
    for (std::size_t i = 0; i < entry.size(); ++i)
    {
        const Service service = parseService(entry[i], where / i);
        // Naming a service twice has no further effect, as the flag is just set again.
        board.absent[static_cast<std::size_t>(service)] = true;
    }
}

// "unreal" gathers what each service does that a real one never does.
void parseUnreal(const json& entry, const Pointer& where, Board& board)
{
    requireType(entry, where, json::value_t::object, "an object");
    // The names are checked here, for both parsers below at once, because each of them reads only
    // its own share of the members.
    checkMembers(entry, where,
                 {"mapperOrder", "mapperUnknownSubtree", "mapperListsAbsent",
                  "missingInterface"});
    parseMapperUnreal(entry, where, board.mapper);
    parseObjectsUnreal(entry, where, board.objects);
}

} // namespace

Board parseBoard(const json& root)
{
    // The empty pointer stands for the document root; `top / "absent"` then gives "/absent", and
    // an index appends a further step, as in "/absent/0".
    const Pointer top;
    requireType(root, top, json::value_t::object, "a fixture object");
    checkMembers(root, top,
                 {"absent", "objects", "mapper", "mctp", "unreal", "timelines",
                  "managerFaults"});
    Board board;
    // "unreal" before "objects": an unreal mapper allows paths a real
    // service cannot have.
    if (auto absent = root.find("absent"); absent != root.end())
    {
        parseAbsent(*absent, top / "absent", board);
    }
    if (auto unreal = root.find("unreal"); unreal != root.end())
    {
        parseUnreal(*unreal, top / "unreal", board);
    }
    if (auto objects = root.find("objects"); objects != root.end())
    {
        // `fixtureOrder` keeps its default unless "unreal" was parsed above, so a fixture without
        // that member gets the strict path check.
        parseObjectsFixture(*objects, top / "objects",
                            board.mapper.fixtureOrder, board.objects);
    }
    if (auto faults = root.find("managerFaults"); faults != root.end())
    {
        parseManagerFaults(*faults, top / "managerFaults", board.objects);
    }
    if (auto mapper = root.find("mapper"); mapper != root.end())
    {
        // Fills the same MapperFixture that parseUnreal() may already have written to.
        parseMapperFixture(*mapper, top / "mapper", board.mapper);
    }
    if (auto mctp = root.find("mctp"); mctp != root.end())
    {
        parseMctpFixture(*mctp, top / "mctp", board.mctp);
    }
    if (auto timelines = root.find("timelines"); timelines != root.end())
    {
        board.timelines = parseTimelines(*timelines, top / "timelines");
    }
    return board;
}

Board loadBoard(const std::string& file)
{
    Board board;
    // `board` is assigned only once parseBoard() has returned, so a fixture that throws midway
    // never leaves a half-filled board in it.
    loadFixture(file, [&board](const json& root) { board = parseBoard(root); });
    return board;
}

} // namespace mpci::sim
