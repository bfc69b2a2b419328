// The frame log's lines are written by hand; they must be exactly what the JSON library writes
// for the same object, since frames.jsonl is compared byte for byte across runs and hosts.
#include <cstdint>
#include <random>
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
    // The ordered variant keeps its keys in the order they are inserted; the library's default
    // object would sort them as kind, miso, mosi, t, and no line could match.
    nlohmann::ordered_json j;
    // The sum is taken in whole nanoseconds and converted once; adding the offset after the
    // division would round again and could change the last printed digit.
    j["t"] = static_cast<double>(f.at + offset) / static_cast<double>(kSecond);
    j["kind"] = std::string(board::trace::toString(f.kind));
    j["mosi"] = board::trace::toHex(f.mosi);
    j["miso"] = board::trace::toHex(f.miso);
    return j.dump();
}

TEST(FrameLog, LinesAreTheLibrarysOwnForm)
{
    std::vector<Nanos> times = {0,
                                1,
                                999,
                                kSecond,
                                13 * kSecond + 15873250,
                                86400 * kSecond,
                                72272 * kSecond + 996783500,
                                7 * 86400 * kSecond + 1,
                                123456789012345678};
    // The standard fixes the output of mt19937_64, so the same 20000 instants, all below 30 days,
    // come up on every host and a failure repeats.
    std::mt19937_64 rng(18);
    for (int i = 0; i < 20000; ++i) {
        times.push_back(static_cast<Nanos>(rng() % (30ull * 86400 * kSecond)));
    }
    std::size_t k = 0;
    for (Nanos t : times) {
        Frame f{t,
                board::trace::kFrameKinds[k++ % board::trace::kFrameKinds.size()].kind,
                {0x53, 0x48, 0x00, 0xff},
                {}};
        for (Nanos offset : {Nanos{0}, 21616 * kSecond}) {
            std::string line;
            board::trace::appendJsonLine(line, f, offset);
            ASSERT_EQ(line, libraryLine(f, offset)) << "at " << t << " + " << offset;
        }
        // The form without an offset must equal the one with offset zero.
        ASSERT_EQ(board::trace::toJsonLine(f), libraryLine(f, 0));
    }
}

}  // namespace
