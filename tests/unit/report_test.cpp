// The report's wire log and its writer: what the wire log keeps of the wires, what the page is
// given of it, and that a long run's page stays light.
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/trace/wirelog.hpp"
#include "report/report.hpp"
#include "world/card_image.hpp"
#include "tests/support/report_data.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using shotlink::test::reportData;
using shotlink::test::ScratchDir;

constexpr board::costs::Nanos kSecond = board::costs::kSecond;

board::trace::WireLimits smallLimits()
{
    board::trace::WireLimits l;
    l.resolution = 100;
    l.quiet = 1000;
    l.head = 3;
    l.tail = 2;
    l.sampleEvery = 100;
    l.sampleEvents = 2;
    l.samplesPerWindow = 2;
    l.windows = 2;
    return l;
}

// Three windows of activity, in a power-up that began 1 ms into the run with line 5 high: 40
// edges of line 1; SPI bytes announced before an edge of line 3 that falls among them; one edge.
std::string smallLog()
{
    std::ostringstream out;
    board::trace::WireLog log(out, 1000000, 1U << 5, smallLimits());
    for (int i = 0; i < 40; ++i) {
        log.line(10 + 10 * i, 1, i % 2 == 0);
    }
    log.spiByte(5000, 10, 0xA5, 0x01);
    log.spiByte(5080, 10, 0x5A, 0x02);
    log.spiByte(5160, 10, 0xFF, 0x03);
    log.line(5100, 3, true);
    log.line(5300, 3, false);
    log.line(20000, 4, true);
    log.finish(30000);
    return out.str();
}

TEST(WireLog, KeepsEachWindowsHeadSamplesAndTailInTimeOrder)
{
    // Window 0: its first three edges, a sample of two every 100 ns (the third sample still
    // kept, as the stride only grows once the window has three), its last two. Window 1: the
    // bytes back to back as one run, the edge after the byte it falls in. Window 2 is kept,
    // since its number is a multiple of the stride of three windows with two to keep.
    EXPECT_EQ(smallLog(), R"(["limits",2,2,3,2,2,100,1000]
["P",0,"head",1000010,32]
["G",1000010,1,1]
["G",1000020,1,0]
["G",1000030,1,1]
["E",1000030]
["P",0,"s0",1000110,32]
["G",1000110,1,1]
["G",1000120,1,0]
["E",1000120]
["P",0,"s1",1000210,32]
["G",1000210,1,1]
["G",1000220,1,0]
["E",1000220]
["P",0,"s2",1000310,32]
["G",1000310,1,1]
["G",1000320,1,0]
["E",1000320]
["P",0,"tail",1000390,32]
["G",1000390,1,1]
["G",1000400,1,0]
["E",1000400]
["W",0,1000010,1000400,3]
["P",1,"head",1005000,32]
["S",1005000,10,"a55a","0102"]
["G",1005100,3,1]
["E",1005160]
["P",1,"s0",1005160,40]
["S",1005160,10,"ff","03"]
["G",1005300,3,0]
["E",1005300]
["W",1,1005000,1005300,1]
["P",2,"head",1020000,32]
["G",1020000,4,1]
["E",1020000]
["W",2,1020000,1020000,0]
["L",1,1000010,1000400,40]
["L",3,1005100,1005300,2]
["L",4,1020000,1030000,1]
["L",5,1000000,1030000,0]
["end",3,1030000]
)");
}

TEST(WireLog, StrideKeepsAtMostTheLimitSpreadEvenly)
{
    struct Case {
        std::uint64_t count, most, stride;
    };
    for (const Case c :
         {Case{0, 4, 1}, Case{4, 4, 1}, Case{5, 4, 2}, Case{8, 4, 2}, Case{9, 4, 4}, Case{1000, 128, 8}}) {
        EXPECT_EQ(board::trace::stride(c.count, c.most), c.stride)
            << c.count << " things, " << c.most << " kept";
    }
}

void writeFile(const fs::path &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

TEST(Report, GivesThePageTheWindowsAndSamplesTheStrideKeeps)
{
    ScratchDir dir;
    writeFile(dir / "wires.jsonl", smallLog());
    report::writeReport(dir.path(), json{{"build", "full"}, {"virtual_seconds", 0.002}});

    const json data = reportData(dir / "report.html");
    std::vector<std::string> kept;
    for (const auto &p : data["pieces"]) {
        kept.push_back(std::to_string(p["w"].get<int>()) + " " + p["part"].get<std::string>());
    }
    EXPECT_EQ(kept, (std::vector<std::string>{"0 head", "0 s0", "0 s2", "0 tail", "2 head"}));
    // Times as [seconds, nanoseconds] and offsets from the piece: exact in the page's numbers.
    const auto &head = data["pieces"][0];
    EXPECT_EQ(head["t0"], json::array({0, 1000010}));
    EXPECT_EQ(head["ev"][1], json::array({10, 1, 0}));
    EXPECT_EQ(data["line_lanes"]["RADIO_CS"], json::array({json::array({0.0010051, 0.0010053, 1, 2})}));

    // Compacted, the log holds only what was kept, and draws the same page.
    report::compactWireLog(dir / "wires.jsonl");
    std::ifstream compacted(dir / "wires.jsonl");
    for (std::string line; std::getline(compacted, line);) {
        EXPECT_EQ(line.find("\"s1\""), std::string::npos) << line;
        EXPECT_NE(line.rfind("[\"P\",1,", 0), 0u) << line;
        EXPECT_NE(line.rfind("[\"W\",1,", 0), 0u) << line;
    }
    report::writeReport(dir.path(), json{{"build", "full"}, {"virtual_seconds", 0.002}});
    EXPECT_EQ(reportData(dir / "report.html"), data);
}

TEST(Report, AYearOfTrafficStaysLight)
{
    ScratchDir dir;
    const double year = 365 * 86400.0;
    // A frame every 100 s and a console line every 500 s, all year; 5000 shots, of which 10 lost.
    {
        std::ofstream frames(dir / "frames.jsonl");
        for (int i = 0; i < 315360; ++i) {
            frames << R"({"t":)" << i * 100.0 << R"(,"kind":")" << (i % 3 == 0 ? "rts" : "data")
                   << R"(","mosi":"0102","miso":"0000"})" << '\n';
        }
        std::ofstream console(dir / "console.log");
        char line[64];
        for (int i = 0; i < 63072; ++i) {
            std::snprintf(line, sizeof line, "[%12.6f] vUrozer done", i * 500.0);
            console << line << '\n';
        }
    }
    json ledger = json::array();
    for (int i = 0; i < 5000; ++i) {
        const double fired = i * 6000.0 + 10;
        ledger.push_back({{"shot", i + 1},
                          {"kind", "periodic"},
                          {"fired", fired},
                          {"completed", fired + 3},
                          {"outcome", "ok"},
                          {"file", nullptr},
                          {"taken", fired + 3},
                          {"log_row", nullptr},
                          {"transfers", json::array()},
                          {"verdict", i % 500 == 7 ? "lost" : "delivered"},
                          {"why", "-"}});
    }
    // Wire activity once an hour: 8760 windows.
    {
        std::ofstream wires(dir / "wires.jsonl");
        board::trace::WireLog log(wires, 0, 0,
                                  report::wireLimits(static_cast<board::costs::Nanos>(year) * kSecond));
        for (int h = 0; h < 8760; ++h) {
            const auto at = static_cast<board::costs::Nanos>(h) * 3600 * kSecond;
            log.line(at, 9, true);
            log.spiByte(at + 1000, 1000, 0x53, 0x00);
            log.line(at + 20000, 9, false);
        }
        log.finish(static_cast<board::costs::Nanos>(year) * kSecond);
    }

    report::writeReport(dir.path(), json{{"build", "lean"}, {"virtual_seconds", year}, {"ledger", ledger}});

    const json data = reportData(dir / "report.html");
    for (const auto &[kind, lane] : data["frame_lanes"].items()) {
        EXPECT_LE(lane.size(), report::kLaneItems + 1) << kind;
    }
    EXPECT_EQ(data["frame_count"], 315360);
    EXPECT_LE(data["console"].size(), report::kLaneItems + 1);
    EXPECT_EQ(data["console_lines"], 63072);
    EXPECT_LE(data["line_lanes"]["PULSER_FIRE"].size(), report::kLaneItems + 1);
    // Every shot that did not arrive is drawn on its own; the delivered ones are counted.
    std::size_t lost = 0, binned = 0;
    for (const auto &s : data["shot_list"]) {
        lost += s["verdict"] == "lost" ? 1 : 0;
    }
    for (const auto &b : data["shot_bins"]) {
        EXPECT_EQ(b[2], "delivered");
        binned += b[3].get<std::size_t>();
    }
    EXPECT_EQ(lost, 10u);
    EXPECT_EQ(binned, 4990u);
    EXPECT_EQ(data["verdicts"]["lost"], 10);
    // The wires of at most the windows the limit allows, spread over the year.
    std::set<int> windows;
    for (const auto &p : data["pieces"]) {
        windows.insert(p["w"].get<int>());
    }
    EXPECT_LE(windows.size(), report::wireLimits(kSecond).windows);
    EXPECT_GT(*windows.rbegin(), 8000);
    EXPECT_LT(fs::file_size(dir / "report.html"), 4u << 20);
    EXPECT_FALSE(data["notes"].empty());
}

}  // namespace
