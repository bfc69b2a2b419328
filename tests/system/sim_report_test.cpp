// shotlink-sim --report: the wires report.html draws are the wires the board drove. Each kept
// piece of the wire log is checked against trace.vcd of the same run: the levels it starts from,
// every GPIO edge (none more, none fewer), every SPI byte bit by bit at its clock edge.
#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim_run.hpp"
#include "world/card_image.hpp"
#include "tests/support/report_data.hpp"

namespace {

namespace fs = std::filesystem;
using namespace shotlink::test;
using nlohmann::json;
using shotlink::system::runSim;
using shotlink::system::SimRun;
using shotlink::system::writeScenario;

// Every change of every signal of a VCD, by signal name, in time order.
using Changes = std::vector<std::pair<unsigned long long, int>>;
// Keeps only one-bit value lines whose id a $var line has declared. After "#500", the line "1!"
// adds {500, 1} to the signal with id "!". The searches in levelAt() and changesIn() need each
// list in ascending time, which holds because changes are appended in the order the trace gives
// them.
std::map<std::string, Changes> readVcd(const std::string &text)
{
    std::map<std::string, std::string> names;  // id -> name
    std::map<std::string, Changes> signals;
    std::istringstream in(text);
    unsigned long long now = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("$var", 0) == 0) {
            std::istringstream words(line);
            std::string var, type, width, id, name;
            words >> var >> type >> width >> id >> name;
            names[id] = name;
        } else if (!line.empty() && line[0] == '#') {
            now = std::stoull(line.substr(1));
        } else if (line.size() >= 2 && (line[0] == '0' || line[0] == '1') &&
                   names.count(line.substr(1)) != 0) {
            signals[names[line.substr(1)]].push_back({now, line[0] - '0'});
        }
    }
    return signals;
}

// The level at `t`, changes at `t` included or not.
int levelAt(const Changes &c, unsigned long long t, bool including)
{
    // Finds the first change that no longer counts, so the one before it holds the level. With
    // changes {0, 0} and {100, 1}, the level at 100 is 1 when included and 0 when not. The two
    // searches pass their arguments to the comparator in opposite orders, hence two lambdas.
    const auto after =
        including ? std::upper_bound(c.begin(), c.end(), t,
                                     [](unsigned long long at, const auto &ch) { return at < ch.first; })
                  : std::lower_bound(c.begin(), c.end(), t,
                                     [](const auto &ch, unsigned long long at) { return ch.first < at; });
    return after == c.begin() ? 0 : std::prev(after)->second;
}

// Counts changes in [from, to), either of one level or, with -1, of both.
std::size_t changesIn(const Changes &c, unsigned long long from, unsigned long long to, int level = -1)
{
    // Starts at 1 at the earliest, so values recorded at time 0 count as starting levels and not
    // as edges.
    const auto first = std::lower_bound(c.begin(), c.end(), std::max(from, 1ull),
                                        [](const auto &ch, unsigned long long at) { return ch.first < at; });
    const auto last = std::lower_bound(first, c.end(), to,
                                       [](const auto &ch, unsigned long long at) { return ch.first < at; });
    return static_cast<std::size_t>(
        std::count_if(first, last, [level](const auto &ch) { return level < 0 || ch.second == level; }));
}

TEST(SimReport, TheWiresItKeepsAreTheWiresOfTheTrace)
{
    ScratchDir scratch;
    // A transfer long enough for a head, samples and a tail; a power cycle, and a second
    // power-up's transfer, so that the pieces of both power-ups sit at their run time.
    const auto scenario = writeScenario(scratch / "s.json", json::parse(R"({
        "duration": 40, "pulser": { "sizes": [20000, 300] },
        "events": [ { "at": 20, "do": "power-cycle", "for": 2 } ]
    })"));

    const auto run = runSim({"--scenario", scenario, "--trace", "--report", "-q"}, scratch.path());

    ASSERT_EQ(run.status, 0) << run.err;
    const json data = reportData(run.dir / "report.html");
    const auto vcd = readVcd(run.file("trace.vcd"));
    const auto lines = data["line_names"].get<std::vector<std::string>>();
    ASSERT_EQ(lines.size(), 12u);
    const auto &sclk = vcd.at("SPI_SCLK");
    const auto &mosi = vcd.at("SPI_MOSI");
    const auto &miso = vcd.at("SPI_MISO");

    std::set<std::string> parts;
    bool secondPowerUp = false;
    std::size_t bytes = 0;
    ASSERT_FALSE(data["pieces"].empty());
    for (const auto &p : data["pieces"]) {
        // Seconds and nanoseconds, joined into the trace's single count: [22, 5] becomes
        // 22000000005.
        const unsigned long long t0 =
            p["t0"][0].get<unsigned long long>() * 1'000'000'000ull + p["t0"][1].get<unsigned long long>();
        const unsigned long long end = t0 + p["end"].get<unsigned long long>();
        const std::string where =
            p["part"].get<std::string>() + " of window " + std::to_string(p["w"].get<int>());
        parts.insert(p["part"].get<std::string>().substr(0, 1));
        // The power goes at 20 s for 2 s, so a piece starting at 22 s or later belongs to the
        // second power-up.
        secondPowerUp = secondPowerUp || t0 >= 22'000'000'000ull;
        for (unsigned i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(levelAt(vcd.at(lines[i]), t0, false),
                      static_cast<int>(p["lv"].get<unsigned>() >> i & 1U))
                << lines[i] << " as " << where << " begins";
        }
        std::map<std::string, std::size_t> edges;  // per line, the edges before `end`
        std::size_t pieceBytes = 0;
        // An event of three values is a GPIO edge: offset from t0, line index, new level. The
        // other form is a run of SPI bytes: offset, length of a bit, bytes out and bytes in as
        // hex.
        for (const auto &e : p["ev"]) {
            const unsigned long long at = t0 + e[0].get<unsigned long long>();
            if (e.size() == 3) {
                const auto &line = lines.at(e[1].get<unsigned>());
                EXPECT_EQ(levelAt(vcd.at(line), at, true), e[2].get<int>())
                    << line << " at " << at << " in " << where;
                // Together with the check above, this demands a real change at that instant; an
                // event repeating the level the line already had would fail.
                EXPECT_NE(levelAt(vcd.at(line), at, false), e[2].get<int>())
                    << line << " has no edge at " << at;
                // An edge exactly at `end` is checked but not counted, since changesIn() stops
                // short of `end`.
                edges[line] += at < end ? 1 : 0;
                continue;
            }
            const auto bit = e[1].get<unsigned long long>();
            const auto out = shotlink::system::fromHex(e[2].get<std::string>());
            const auto in = shotlink::system::fromHex(e[3].get<std::string>());
            // Has to stop the test, because the loop below indexes `in` by the size of `out`.
            ASSERT_EQ(out.size(), in.size());
            for (std::size_t k = 0; k < out.size(); ++k) {
                for (unsigned j = 0; j < 8; ++j) {
                    // The clock rises half a bit into each bit. With at = 1000 and bit = 100, bit
                    // 2 of byte 1 rises at 1000 + 10 * 100 + 50 = 2050.
                    const unsigned long long rise = at + (8 * k + j) * bit + bit / 2;
                    ASSERT_EQ(levelAt(sclk, rise, false), 0) << "SCLK before its edge at " << rise;
                    ASSERT_EQ(levelAt(sclk, rise, true), 1) << "SCLK rises at " << rise;
                    // The most significant bit goes first: for 0x45 (01000101), j = 0 expects 0
                    // and j = 1 expects 1.
                    ASSERT_EQ(levelAt(mosi, rise, true), out[k] >> (7 - j) & 1)
                        << "MOSI bit at " << rise << " in " << where;
                    ASSERT_EQ(levelAt(miso, rise, true), in[k] >> (7 - j) & 1)
                        << "MISO bit at " << rise << " in " << where;
                }
            }
            pieceBytes += out.size();
        }
        // Nothing left out between the piece's first and last event.
        for (const auto &line : lines) {
            // A line without events gets 0 from the map, so an edge the trace has and the piece
            // lacks fails here.
            EXPECT_EQ(changesIn(vcd.at(line), t0, end), edges[line]) << line << " in " << where;
        }
        // Only rises are counted, eight to a byte: 20 bytes need exactly 160. An extra clock pulse
        // between the recorded bytes would break the equality.
        EXPECT_EQ(changesIn(sclk, t0, end, 1), 8 * pieceBytes) << "clock edges in " << where;
        bytes += pieceBytes;
    }
    // Guards against a run that passes by checking too little: all three kinds of piece, both
    // power-ups and a fair number of SPI bytes must have gone through the loop.
    EXPECT_EQ(parts, (std::set<std::string>{"h", "s", "t"}));
    EXPECT_TRUE(secondPowerUp);
    EXPECT_GT(bytes, 500u);
}

}  // namespace
