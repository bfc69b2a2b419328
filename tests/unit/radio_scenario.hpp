#pragma once
// What the storage, radio and transfer tests have in common: a power-up with a card in the slot,
// shots reported by the pulser at chosen instants, and readers for what came out (console, card,
// radio). Each TEST runs in a process of its own, so the firmware starts fresh in each.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/board.hpp"
#include "board/fat/volume.hpp"
#include "support/firmware.hpp"
#include "support/firmware_state.hpp"
#include "world/card_image.hpp"

namespace shotlink::test {

using board::costs::kMicro;
using board::costs::kMilli;
using board::costs::kSecond;
using board::costs::Nanos;
using board::trace::FrameKind;

// A power-up of `seconds` with `card` in the slot (none when null), journalled unless told
// otherwise. The shot timer's tick is set past the end, so that nothing but the test starts a
// shot or closes the link.
inline board::Config cardConfig(const CardFile *card, double seconds, bool journal = true)
{
    board::Config config;
    config.duration = static_cast<Nanos>(seconds * kSecond);
    config.tickPeriod = config.duration + kSecond;
    config.cardImage = card != nullptr ? card->path.string() : std::string();
    config.journal = journal;
    config.radioDecoder = shotlink::test::radioDecoder();
    return config;
}

// A card with "/LOG" holding one shot file `name` of `size` bytes.
inline CardFile cardWithShot(const ScratchDir &scratch, const std::string &name, std::size_t size)
{
    return CardImage::fat16(scratch / "card.img", 8_MiB).dir("LOG").file("LOG/" + name, size).build();
}

// The board for one power-up (the firmware gives its radio this build's decoder as it starts).
class Bench {
public:
    explicit Bench(const board::Config &config) : board_(config) {}

    board::Board &board() { return board_; }
    board::devices::Radio &radio() { return board_.radio(); }

    // The pulser reports a completed shot at `at`: a pulse is under way and its done line rises.
    void shotAt(Nanos at)
    {
        board_.cpu().schedule(at, [this] {
            pulsing = 1;
            board_.gpio().drive(board::pins::kPulserDone, true);
            board_.cpu().scheduleIn(10 * kMicro,
                                    [this] { board_.gpio().drive(board::pins::kPulserDone, false); });
        });
    }

    board::kernel::RunEnd run() { return powerUp(board_); }

    // Calls the radio task's callback at `at` as the shot timer's pulse timeout does: with no
    // shot waiting, the task runs its status or test-shot exchange.
    void timeoutAt(Nanos at)
    {
        const int irq = board_.cpu().addInterrupt("test-pulse-timeout", 1, [] {
            vurozershot_Done = 0;
            spiCallback();
        });
        board_.cpu().schedule(at, [this, irq] { board_.cpu().raise(irq); });
    }

    // The shot timer's forced close, now: the tick finds the periodic shot due (the count at its
    // threshold) while the radio task holds its link, closes the link as the shot timer does and
    // starts the shot. The pulser never completes that shot (nor any later one), so that nothing
    // else follows from it. A tick raised from outside the firmware, as the tick source raises it.
    void forcedCloseNow()
    {
        board_.pulser().setDefaultPlan(
            board::devices::ShotPlan{.outcome = board::devices::ShotOutcome::timeout});
        x = run_mode != 0 ? watchdog_timer : 360;
        board_.watchdog().tick();
    }

    const std::vector<board::trace::Frame> &frames() { return board_.frames().frames(); }

    // The kinds of the frames, by their names (as the frame log writes them).
    std::vector<std::string> kinds()
    {
        std::vector<std::string> out;
        for (const auto &f : frames()) {
            out.emplace_back(toString(f.kind));
        }
        return out;
    }

    long count(const std::string &call) const
    {
        return std::count(board_.journal().begin(), board_.journal().end(), call);
    }

    std::vector<std::string> console()
    {
        std::vector<std::string> out;
        for (const auto &line : board_.console().lines()) {
            out.push_back(line.text);
        }
        return out;
    }

    // The platform calls made, in order, that start with one of `prefixes`.
    std::vector<std::string> calls(const std::vector<std::string> &prefixes) const
    {
        std::vector<std::string> out;
        for (const auto &call : board_.journal()) {
            if (std::any_of(prefixes.begin(), prefixes.end(),
                            [&](const std::string &p) { return call.rfind(p, 0) == 0; })) {
                out.push_back(call);
            }
        }
        return out;
    }

private:
    board::Board board_;
};

inline std::vector<std::uint8_t> bytesOf(const std::string &text)
{
    return {text.begin(), text.end()};
}

// The shot log's header, and one row as the firmware writes it: CR LF, the 20 bytes of the path
// buffer, TAB, the 24-character time and its LF.
inline const std::string kLogHeader = "Sr.No.\t\t\tShot File Name\t\tTime Taken (GMT)\t\n";

inline std::vector<std::uint8_t> logRow(const std::string &path, const std::string &time)
{
    std::vector<std::uint8_t> row = {'\r', '\n'};
    std::vector<std::uint8_t> field(20, 0);
    std::copy(path.begin(), path.end(), field.begin());
    row.insert(row.end(), field.begin(), field.end());
    row.push_back('\t');
    row.insert(row.end(), time.begin(), time.end());
    row.push_back('\n');
    return row;
}

inline std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts)
{
    std::vector<std::uint8_t> out;
    for (const auto &part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// A copy of `pristine` at `path` (replacing any), for a power-up that must not change the
// original: sweeps over many power-ups start each from the same card.
inline CardFile freshCopy(const CardFile &pristine, const std::filesystem::path &path)
{
    std::filesystem::copy_file(pristine.path, path, std::filesystem::copy_options::overwrite_existing);
    return CardFile{path, pristine.offset};
}

// The radio received exactly one file, "/LOG/`name`", whole and as the card holds it.
inline void expectOnlyFileDelivered(Bench &bench, const CardFile &card, const std::string &name)
{
    const auto &received = bench.radio().transfers();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].name, name);
    EXPECT_TRUE(received[0].complete);
    EXPECT_TRUE(received[0].matchesCard);
    EXPECT_EQ(received[0].bytes, mtype(card, "LOG/" + name));
}

// An empty file is no shot file: the selection chooses nothing, and the radio hears so in an
// error report (04 06); no transfer starts and the link closes once.
inline void expectEmptyFileReported(Bench &bench)
{
    EXPECT_EQ(bench.kinds(), std::vector<std::string>{"error-report"});
    EXPECT_EQ(bench.frames().at(0).mosi, (std::vector<std::uint8_t>{0x00, 0x00, 0x04, 0x06, 0x00}));
    EXPECT_TRUE(bench.radio().transfers().empty());
    EXPECT_EQ(bench.board().spi().closes(), 1u);
}

// The card after the power-up must be one fsck.fat finds nothing wrong with.
inline void expectCleanCard(const CardFile &card)
{
    const auto report = fsck(card);
    EXPECT_TRUE(report.clean) << report.output;
}

}  // namespace shotlink::test

namespace board::trace {

// Frame kinds by name in test output.
inline void PrintTo(FrameKind kind, std::ostream *out)
{
    *out << toString(kind);
}

}  // namespace board::trace
