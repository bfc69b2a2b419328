// The frame log's lines are written by hand; they must be exactly what the JSON library writes
// for the same object, since frames.jsonl is compared byte for byte across runs and hosts.
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "board/trace/framelog.hpp"

namespace {

using board::costs::kSecond;
using board::costs::Nanos;
using board::trace::Frame;

std::string libraryLine(const Frame &f, Nanos offset)
{
    nlohmann::ordered_json j;
    j["t"] = static_cast<double>(f.at + offset) / static_cast<double>(kSecond);
    j["kind"] = f.kind;
    j["mosi"] = board::trace::toHex(f.mosi);
    j["miso"] = board::trace::toHex(f.miso);
    return j.dump();
}

TEST(FrameLog, LinesAreTheLibrarysOwnForm)
{
    std::vector<Nanos> times = {0, 1, 999, kSecond, 13 * kSecond + 15873250, 86400 * kSecond,
                                72272 * kSecond + 996783500, 7 * 86400 * kSecond + 1, 123456789012345678};
    std::mt19937_64 rng(18);
    for (int i = 0; i < 20000; ++i) {
        times.push_back(static_cast<Nanos>(rng() % (30ull * 86400 * kSecond)));
    }
    const std::vector<std::string> kinds = {"next-query", "data", "", "quote\"d", "back\\slash", "tab\tbed", "\xc3\xa9t\xc3\xa9"};
    std::size_t k = 0;
    for (Nanos t : times) {
        Frame f{t, kinds[k++ % kinds.size()], {0x53, 0x48, 0x00, 0xff}, {}};
        for (Nanos offset : {Nanos{0}, 21616 * kSecond}) {
            std::string line;
            board::trace::appendJsonLine(line, f, offset);
            ASSERT_EQ(line, libraryLine(f, offset)) << "at " << t << " + " << offset;
        }
        ASSERT_EQ(board::trace::toJsonLine(f), libraryLine(f, 0));
    }
}

TEST(FrameLog, StreamsEveryFrameAndKeepsWhatItIsAskedTo)
{
    board::trace::FrameLog log;
    std::ostringstream out;
    log.stream(out, 100 * kSecond, [](const Frame &f) { return f.kind == "rts"; });
    const std::vector<Frame> frames = {{1, "rts", {1}, {2}}, {2, "data", {3}, {4}}, {3, "data", {5}, {6}}};
    std::string expected;
    for (const auto &f : frames) {
        log.add(f);
        expected += libraryLine(f, 100 * kSecond) + "\n";
    }
    EXPECT_EQ(out.str(), expected);
    ASSERT_EQ(log.frames().size(), 1u);
    EXPECT_EQ(log.frames()[0].kind, "rts");
    EXPECT_EQ(log.frames()[0].at, 1);  // kept in its own time
    EXPECT_EQ(log.kinds(), (std::map<std::string, std::uint64_t>{{"data", 2}, {"rts", 1}}));
}

}  // namespace
