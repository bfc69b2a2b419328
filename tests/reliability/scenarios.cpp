#include "tests/reliability/scenarios.hpp"

#include <algorithm>
#include <cstring>

#include "tests/reliability/checks.hpp"
#include "tests/support/card_image.hpp"

namespace shotlink::reliability {

namespace {

using board::costs::kMicro;
using board::costs::kMilli;
using board::costs::kSecond;
using namespace shotlink::test;

constexpr std::size_t kShotFileBytes = 300;  // a transfer of a few hundred bytes: RTS, 3 DATA, EOF
constexpr const char *kEarlierTime = "Thu Dec 21 17:00:13 2017\n";

// A small card: "/LOG" with a shot file, and the shot log of an earlier power-up that recorded
// two shots. The pulser numbers its files on from SH000001.DAT.
std::filesystem::path shotCard(const std::filesystem::path &scratch, const std::string &name,
                               bool logReadOnly = false)
{
    CardImage image = CardImage::fat12(scratch / (name + ".img"), 1_MiB)
                          .dir("LOG")
                          .file("LOG/SHOT0001.DAT", kShotFileBytes)
                          .file("SHLOG.TXT", earlierShotLog({"0:/LOG/SHOT0000.DAT", "0:/LOG/SHOT0001.DAT"}));
    if (logReadOnly) {
        image.readOnly("SHLOG.TXT");
    }
    return image.build().path;
}

board::Config lasting(board::costs::Nanos duration)
{
    board::Config config;
    config.duration = duration;
    return config;
}

// The pulser writes each shot's file of a few hundred bytes into /LOG.
void smallShots(board::Board &b)
{
    b.pulser().setFileSize(kShotFileBytes);
}

}  // namespace

std::vector<std::uint8_t> earlierShotLog(const std::vector<std::string> &files)
{
    std::vector<std::uint8_t> log(kShotLogHeader.begin(), kShotLogHeader.end());
    for (const auto &file : files) {
        std::uint8_t row[kShotLogRow] = {'\r', '\n'};
        std::memcpy(row + 2, file.data(), std::min<std::size_t>(file.size(), 19));
        row[22] = '\t';
        std::memcpy(row + 23, kEarlierTime, 25);
        log.insert(log.end(), row, row + kShotLogRow);
    }
    return log;
}

std::vector<Scenario> referenceScenarios(const std::filesystem::path &scratch, const std::string &only)
{
    std::vector<Scenario> all;
    // Cards are built only for the scenarios asked for.
    auto wanted = [&](const char *name) { return only.empty() || only == name; };
    auto card = [&](const char *name) { return wanted(name) ? shotCard(scratch, name) : std::filesystem::path{}; };

    // The first periodic shot starts on tick 10; the pulser completes it 3 s later and the
    // firmware logs the row and sends the 300-byte file.
    all.push_back(Scenario{
        .name = "transfer",
        .summary = "the first periodic shot completes and its 300-byte file is logged and sent",
        .config = lasting(20 * kSecond),
        .cardTemplate = card("transfer"),
        .script = smallShots,
        .windowFrom = 13 * kSecond,
        .windowTo = 14 * kSecond,
    });

    // The radio signals ready and asks for a test shot; the shot timer fires it on the next tick.
    all.push_back(Scenario{
        .name = "test-shot",
        .summary = "a radio-ready signal, the test-shot query answered 0x45, the test shot fired",
        .config = lasting(12 * kSecond),
        .cardTemplate = card("test-shot"),
        .script =
            [](board::Board &b) {
                smallShots(b);
                b.radio().policy().wantsTestShot = true;
                b.radio().signalReadyAt(1500 * kMilli);
            },
        .windowFrom = 1500 * kMilli,
        .windowTo = 2500 * kMilli,
    });

    // The radio asks for a test shot at 1 s; the shot timer fires it on tick 2 and the pulser
    // takes 7.97 s over it, so that its transfer is under way when tick 10 makes the first
    // periodic shot fall due: the shot timer closes the link by force. The periodic shot
    // completes 3 s later and its file is sent.
    all.push_back(Scenario{
        .name = "shot-during-transfer",
        .summary = "a periodic shot falls due while a test shot's file is being sent",
        .config = lasting(20 * kSecond),
        .cardTemplate = card("shot-during-transfer"),
        .script =
            [](board::Board &b) {
                smallShots(b);
                b.pulser().plan(1, board::devices::ShotPlan{.duration = 7970 * kMilli});
                b.radio().policy().wantsTestShot = true;
                b.radio().signalReadyAt(1 * kSecond);
            },
        .windowFrom = 9990 * kMilli,
        .windowTo = 10010 * kMilli,
    });

    // The radio signals ready just before tick 10: the radio task sends the test-shot query and
    // closes its link about when the first periodic shot falls due and the shot timer closes a
    // link still open by force. The shot completes 3 s later and its file is sent.
    all.push_back(Scenario{
        .name = "ready-before-shot",
        .summary = "the radio task closes its link as the first periodic shot falls due",
        .config = lasting(15 * kSecond),
        .cardTemplate = card("ready-before-shot"),
        .script =
            [](board::Board &b) {
                smallShots(b);
                b.radio().signalReadyAt(9995 * kMilli);
            },
        .windowFrom = 9995 * kMilli,
        .windowTo = 10 * kSecond,
    });

    // The pulser never reports the shot of tick 10: on tick 310 the pulse times out and the
    // radio gets the status frame.
    all.push_back(Scenario{
        .name = "pulse-timeout",
        .summary = "a pulse that never completes times out and the status frame goes to the radio",
        .config = lasting(315 * kSecond),
        .cardTemplate = card("pulse-timeout"),
        .script =
            [](board::Board &b) {
                b.pulser().setDefaultPlan(board::devices::ShotPlan{.outcome = board::devices::ShotOutcome::timeout});
            },
        .windowFrom = 309900 * kMilli,
        .windowTo = 310100 * kMilli,
    });

    // The radio asks for a test shot at 1 s, whose file is sent at 5 s. The periodic shot of
    // tick 10 completes at 13 s, and the card is out of its slot for 2 ms of its log access
    // (from 13.0025 s, once the card is open): the selection fails, and the radio must hear so,
    // not get the test shot's file again.
    all.push_back(Scenario{
        .name = "selection-fails",
        .summary = "the card out for 2 ms at the log access of a shot after one already sent",
        .config = lasting(20 * kSecond),
        .cardTemplate = card("selection-fails"),
        .script =
            [](board::Board &b) {
                smallShots(b);
                b.radio().policy().wantsTestShot = true;
                b.radio().signalReadyAt(1 * kSecond);
                b.cpu().schedule(13002500 * kMicro, [&b] { b.card()->remove(); });
                b.cpu().schedule(13004500 * kMicro, [&b] { b.card()->insert(); });
            },
        .windowFrom = 13 * kSecond,
        .windowTo = 13010 * kMilli,
    });

    // As shot-during-transfer, with a radio that holds its busy line and its ready line high
    // from 9.98 s to 10.55 s: the test shot's transfer waits on the radio when the shot timer
    // closes its link at tick 10. The periodic shot takes the pulser 0.5 s and completes while
    // the radio still holds its lines; its file must go once the radio lets them go.
    all.push_back(Scenario{
        .name = "forced-close-busy",
        .summary = "the shot timer closes a transfer's link while it waits on a busy radio",
        .config = lasting(15 * kSecond),
        .cardTemplate = card("forced-close-busy"),
        .script =
            [](board::Board &b) {
                smallShots(b);
                b.pulser().plan(1, board::devices::ShotPlan{.duration = 7970 * kMilli});
                b.pulser().plan(2, board::devices::ShotPlan{.duration = 500 * kMilli});
                b.radio().policy().wantsTestShot = true;
                b.radio().signalReadyAt(1 * kSecond);
                b.cpu().schedule(9980 * kMilli, [&b] {
                    b.radio().setBusy(true);
                    b.radio().holdReady(true);
                });
                b.cpu().schedule(10550 * kMilli, [&b] {
                    b.radio().setBusy(false);
                    b.radio().holdReady(false);
                });
            },
        // The busy wait polls the line at every point: 100 us around tick 10 are some 200 points.
        .windowFrom = 9999900 * kMicro,
        .windowTo = 10000100 * kMicro,
    });

    // The radio signals ready at 11 s, during the pulse of tick 10, and wants no test shot: the
    // signal ends the pulse, and the completion at 13 s is not taken.
    all.push_back(Scenario{
        .name = "ready-during-pulse",
        .summary = "a radio-ready signal in the middle of a pulse",
        .config = lasting(20 * kSecond),
        .cardTemplate = card("ready-during-pulse"),
        .script =
            [](board::Board &b) {
                smallShots(b);
                b.radio().signalReadyAt(11 * kSecond);
            },
        .windowFrom = 10990 * kMilli,
        .windowTo = 11010 * kMilli,
    });

    // The shot log is read-only: the shot of tick 10 cannot be logged. The radio asks for a test
    // shot at 15 s, which the controller must still serve.
    all.push_back(Scenario{
        .name = "log-unwritable",
        .summary = "a shot log that cannot be opened for writing, then a test shot",
        .config = lasting(25 * kSecond),
        .cardTemplate =
            wanted("log-unwritable") ? shotCard(scratch, "log-unwritable", true) : std::filesystem::path{},
        .script =
            [](board::Board &b) {
                smallShots(b);
                b.radio().policy().wantsTestShot = true;
                b.radio().signalReadyAt(15 * kSecond);
            },
        .windowFrom = 13 * kSecond,
        .windowTo = 13010 * kMilli,
    });

    // A virtual day in run mode: the periodic shots, and whatever the random mode raises.
    all.push_back(Scenario{
        .name = "day",
        .summary = "a virtual day in run mode with a radio that asks for test shots",
        .config = lasting(24 * 3600 * kSecond),
        .cardTemplate = card("day"),
        .script =
            [](board::Board &b) {
                smallShots(b);
                b.radio().policy().wantsTestShot = true;
            },
        .windowFrom = 0,
        .windowTo = 24 * 3600 * kSecond,
    });
    std::erase_if(all, [&](const Scenario &s) { return !wanted(s.name.c_str()); });
    return all;
}

std::optional<Scenario> findScenario(const std::filesystem::path &scratch, const std::string &name)
{
    auto found = referenceScenarios(scratch, name);
    if (found.empty()) {
        return std::nullopt;
    }
    return found.front();
}

}  // namespace shotlink::reliability
