// The card work of one transfer pass: attach and mount, open a shot file, seek to an offset,
// read 100 bytes, close, detach. Nothing is cached across passes, so the seek walks the file's
// cluster chain from its start every time: the cost grows with the offset.
// Counters per pass: sectors read, and the virtual time the card charged (µs).
#include <benchmark/benchmark.h>

#include <array>
#include <memory>

#include <ff.h>

#include "board/costs.hpp"
#include "board/devices/sdcard.hpp"
#include "board/fat/drive.hpp"
#include "world/card_image.hpp"

namespace {

using namespace shotlink::test;

constexpr std::size_t kFileSize = 160'000;
constexpr UINT kReadSize = 100;

const ScratchDir &scratch()
{
    static const ScratchDir dir;
    return dir;
}

void pass(benchmark::State &state, const CardFile &card)
{
    board::costs::Nanos charged = 0;
    board::devices::SdCard sd(card.path, [&](board::costs::Nanos n) { charged += n; });
    const auto offset = static_cast<DWORD>(state.range(0));
    std::array<char, kReadSize> buffer{};
    std::uint64_t passes = 0;
    for (auto _ : state) {
        sd.initialize();
        board::fat::attachDrive(0, sd);
        FIL f{};
        UINT n = 0;
        if (f_open(&f, "0:/LOG/SHOT.DAT", FA_READ) != FR_OK || f_lseek(&f, offset) != FR_OK ||
            f_read(&f, buffer.data(), kReadSize, &n) != FR_OK || n != kReadSize || f_close(&f) != FR_OK) {
            state.SkipWithError("card work failed");
        }
        board::fat::detachDrive(0);
        benchmark::DoNotOptimize(buffer);
        ++passes;
    }
    const double count = static_cast<double>(passes);
    state.counters["sectors"] = static_cast<double>(sd.sectorsRead()) / count;
    state.counters["virtual_us"] = static_cast<double>(charged) / count / board::costs::kMicro;
}

template <CardImage (*Make)(std::filesystem::path, std::uint64_t)>
void registerFor(const char *name, std::uint64_t size)
{
    auto card = std::make_shared<CardFile>(Make(scratch() / (std::string(name) + ".img"), size)
                                               .dir("LOG")
                                               .file("LOG/SHOT.DAT", kFileSize)
                                               .build());
    benchmark::RegisterBenchmark((std::string("transfer_pass/") + name).c_str(),
                                 [card](benchmark::State &state) { pass(state, *card); })
        ->DenseRange(0, 150'000, 25'000);
}

}  // namespace

int main(int argc, char **argv)
{
    registerFor<CardImage::fat12>("fat12", 2_MiB);
    registerFor<CardImage::fat16>("fat16", 8_MiB);
    registerFor<CardImage::fat32>("fat32", 33_MiB);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
