// Writing the waveform trace: a GPIO edge, and one SPI byte (eight clock cycles: 16 clock
// edges and up to 16 data edges), the unit a traced transfer is made of.
// Counters: bytes of VCD text per item.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "board/board.hpp"
#include "board/costs.hpp"
#include "board/trace/vcd.hpp"

namespace {

using board::costs::kMicro;
using board::costs::Nanos;

// A trace file of its own, removed afterwards.
struct TraceFile {
    TraceFile()
        : path(std::filesystem::temp_directory_path() / ("bench-vcd-" + std::to_string(getpid()) + ".vcd"))
    {
    }
    ~TraceFile() { std::filesystem::remove(path); }
    std::filesystem::path path;
};

const std::vector<std::string> &names()
{
    static const std::vector<std::string> n = board::Board::wireNames();
    return n;
}

void BM_VcdGpioEdge(benchmark::State &state)
{
    TraceFile file;
    std::uintmax_t bytes = 0;
    {
        board::trace::VcdWriter vcd(file.path.string(), names(), std::vector<bool>(names().size(), false));
        Nanos t = 0;
        bool level = false;
        for (auto _ : state) {
            t += 3 * kMicro;
            level = !level;
            vcd.change(t, 0, level);
        }
        vcd.finish(t);
    }
    bytes = std::filesystem::file_size(file.path);
    state.SetItemsProcessed(state.iterations());
    state.counters["vcd_bytes_per_item"] =
        static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_VcdGpioEdge);

// One byte of a transfer frame as the SPI driver announces it, with the chip-select edges of
// the per-byte exchange around it.
void BM_VcdSpiByte(benchmark::State &state)
{
    TraceFile file;
    const std::size_t cs = board::drivers::Gpio::kLines;
    const Nanos bitTime = board::costs::kSecond / board::costs::kSpiDefaultBitRate;
    {
        board::trace::VcdWriter vcd(file.path.string(), names(), std::vector<bool>(names().size(), false));
        Nanos t = 0;
        std::uint8_t byte = 0;
        for (auto _ : state) {
            vcd.change(t, cs, false);
            vcd.spiFrame(t + kMicro, bitTime, byte, static_cast<std::uint8_t>(~byte), cs + 1, cs + 2, cs + 3);
            t += 8 * bitTime + 12 * kMicro;
            vcd.change(t - kMicro, cs, true);
            ++byte;
        }
        vcd.finish(t);
    }
    const auto bytes = std::filesystem::file_size(file.path);
    state.SetItemsProcessed(state.iterations());
    state.counters["vcd_bytes_per_item"] =
        static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_VcdSpiByte);

}  // namespace

BENCHMARK_MAIN();
