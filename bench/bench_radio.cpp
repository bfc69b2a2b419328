// The radio end of a transfer: one data packet of the full build (112 bytes) as the controller
// puts it on the wires, byte by byte through the drivers' bus face (chip select, the SPI
// transfer, the LED toggle of every exchange, the ready-line framing), decoded by the radio at
// the end of the frame and added to the frame log. Everything a transfer frame costs the host
// board apart from the firmware's own delay loops and card work.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include <ti/drivers/SPI.h>

#include "board/board.hpp"

namespace {

using board::pins::kLed1;
using board::pins::kRadioCs;
using board::pins::kRadioReady;

constexpr std::uint32_t kChunk = 100;
constexpr std::size_t kHeader = 12;
constexpr std::uint32_t kFileSize = 150'000;

// Sends `bytes` as one frame framed on the ready line, as a transfer pass does.
void frame(board::Board &b, SPI_Handle link, const std::uint8_t *bytes, std::size_t n)
{
    auto &gpio = b.gpio();
    std::uint8_t tx = 0;
    std::uint8_t rx = 0;
    SPI_Transaction t{};
    t.count = 1;
    t.txBuf = &tx;
    t.rxBuf = &rx;
    gpio.write(kRadioReady, 0);
    for (std::size_t i = 0; i < n; ++i) {
        tx = bytes[i];
        gpio.write(kRadioCs, 0);
        b.spi().transfer(link, &t);
        gpio.toggle(kLed1);
    }
    gpio.write(kRadioCs, 1);
    gpio.write(kRadioReady, 1);
}

// Request to send for "SH000001.DAT", then data packets of 100 bytes at rising offsets.
void BM_RadioDataPacket(benchmark::State &state)
{
    board::Board b(board::Config{.tickPeriod = 0, .radioDecoder = &board::devices::decoders::full()});
    b.gpio().init();
    b.spi().init();
    SPI_Handle link = b.spi().open(0, nullptr);
    const std::array<std::uint8_t, 12> rts = {'S', 'H', '0', 11, '0', '0', '0', '0', '1', 'D', 'A', 'T'};
    frame(b, link, rts.data(), rts.size());

    std::array<std::uint8_t, kHeader + kChunk> packet{};
    std::uint32_t offset = 0;
    for (auto _ : state) {
        packet[0] = 0x02;
        packet[3] = static_cast<std::uint8_t>(packet.size() - 1);
        for (int i = 0; i < 3; ++i) {
            packet[5 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(kFileSize >> (8 * i));
        }
        for (int i = 0; i < 4; ++i) {
            packet[8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(offset >> (8 * i));
        }
        for (std::size_t i = 0; i < kChunk; ++i) {
            packet[kHeader + i] = static_cast<std::uint8_t>(offset + i);
        }
        frame(b, link, packet.data(), packet.size());
        offset = (offset + kChunk) % (kFileSize - kChunk);
    }
    const auto &log = b.frames().frames();
    const auto decoded = std::count_if(log.begin(), log.end(),
                                       [](const auto &f) { return f.kind == board::trace::FrameKind::data; });
    if (decoded != static_cast<std::ptrdiff_t>(state.iterations())) {
        state.SkipWithError("the radio did not decode every data packet");
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(packet.size()));
}
// A bounded count: the frame log keeps every frame of a power-up.
BENCHMARK(BM_RadioDataPacket)->Iterations(20'000);

}  // namespace

BENCHMARK_MAIN();
