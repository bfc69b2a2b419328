// trace.vcd read back by sigrok-cli's SPI decoder: the bytes on the wires are the bytes of the
// frame log, each way, in order.
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim_run.hpp"
#include "world/card_image.hpp"

namespace {

namespace fs = std::filesystem;
using namespace shotlink::test;
using nlohmann::json;
using shotlink::system::framesOf;
using shotlink::system::fromHex;
using shotlink::system::runProgram;
using shotlink::system::runSim;
using shotlink::system::SimRun;
using shotlink::system::writeScenario;

// The data bytes sigrok's SPI decoder finds in `vcd` on one wire ("mosi" or "miso").
std::vector<std::uint8_t> decoded(const fs::path &vcd, const std::string &wire, const fs::path &cwd)
{
    // The dump's timescale is a nanosecond: long quiet stretches are squeezed so that the decoder
    // does not walk through them sample by sample.
    const auto run =
        runProgram("sigrok-cli",
                   {"-I", "vcd:compress=1000", "-i", vcd.string(), "-P",
                    "spi:clk=SPI_SCLK:mosi=SPI_MOSI:miso=SPI_MISO:cs=SPI_CS:cs_polarity=active-low", "-A",
                    "spi=" + wire + "-data"},
                   cwd);
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::uint8_t> bytes;
    std::istringstream in(run.out);
    for (std::string line; std::getline(in, line);) {
        const auto colon = line.find(": ");
        if (colon != std::string::npos) {
            const auto hex = fromHex(line.substr(colon + 2));
            bytes.insert(bytes.end(), hex.begin(), hex.end());
        }
    }
    return bytes;
}

struct WireBytes {
    std::vector<std::uint8_t> mosi;
    std::vector<std::uint8_t> miso;
};

WireBytes frameLogBytes(const SimRun &run, double from, double to)
{
    WireBytes w;
    for (const auto &f : framesOf(run)) {
        if (f.t >= from && f.t < to) {
            w.mosi.insert(w.mosi.end(), f.mosi.begin(), f.mosi.end());
            w.miso.insert(w.miso.end(), f.miso.begin(), f.miso.end());
        }
    }
    return w;
}

TEST(SimTrace, DecodesToTheBytesOfTheFrameLog)
{
    ScratchDir scratch;
    // A test-shot query (with its 0x45 reply) and the transfer of a 250-byte file.
    const auto scenario = writeScenario(scratch / "s.json", json::parse(R"({
        "duration": 15, "pulser": { "sizes": [250] }, "radio": { "test_shot": true },
        "events": [ { "at": 11, "do": "radio-ready" } ]
    })"));

    const auto run = runSim({"--scenario", scenario, "--trace", "-q"}, scratch.path());

    ASSERT_EQ(run.status, 0) << run.err;
    const WireBytes logged = frameLogBytes(run, 0, 15);
    ASSERT_GT(logged.mosi.size(), 250u);
    EXPECT_EQ(decoded(run.dir / "trace.vcd", "mosi", scratch.path()), logged.mosi);
    EXPECT_EQ(decoded(run.dir / "trace.vcd", "miso", scratch.path()), logged.miso);
    EXPECT_THAT(logged.miso, testing::Contains(0x45));
}

TEST(SimTrace, AWindowAcrossAPowerCycleHoldsTheFramesOfThatWindow)
{
    ScratchDir scratch;
    // One file in each power-up: the first at 13 s, the second at 10 + 3 s after power comes back.
    const auto scenario = writeScenario(scratch / "s.json", json::parse(R"({
        "duration": 40, "pulser": { "sizes": [150, 420] },
        "events": [ { "at": 14, "do": "power-cycle", "for": 1 } ]
    })"));

    const auto run =
        runSim({"--scenario", scenario, "--trace-from", "12", "--trace-to", "35", "-q"}, scratch.path());

    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(run.summary()["power_ups"].size(), 2u);
    const WireBytes logged = frameLogBytes(run, 12, 35);
    const WireBytes whole = frameLogBytes(run, 0, 40);
    EXPECT_EQ(logged.mosi, whole.mosi);
    EXPECT_EQ(decoded(run.dir / "trace.vcd", "mosi", scratch.path()), logged.mosi);
    EXPECT_EQ(decoded(run.dir / "trace.vcd", "miso", scratch.path()), logged.miso);
    // Time in the dump is the run's: it starts where the window does and never goes back.
    std::istringstream vcd(run.file("trace.vcd"));
    std::vector<unsigned long long> stamps;
    for (std::string line; std::getline(vcd, line);) {
        if (!line.empty() && line[0] == '#') {
            stamps.push_back(std::stoull(line.substr(1)));
        }
    }
    ASSERT_FALSE(stamps.empty());
    EXPECT_EQ(stamps.front(), 12'000'000'000ull);
    EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end()));
    EXPECT_LE(stamps.back(), 35'000'000'000ull);
    EXPECT_FALSE(fs::exists(run.dir / ".trace-1.vcd"));
}

}  // namespace
