// The shot ledger: what became of each shot, read from what a power-up put out, and what a run of
// the simulator makes of it (the summary's verdict counts and exit status). The records here are
// written by hand, as the recorder would keep them, one world per case; each reason counts only
// where the firmware's own output shows it.
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "world/ledger.hpp"
#include "sim/options.hpp"
#include "sim/summary.hpp"

namespace {

using namespace world::ledger;
using board::trace::FrameKind;
using testing::HasSubstr;
using testing::StartsWith;

// The road of a shot of 300 bytes fired at 10 s and complete at 13 s, as the pieces of it appear.
constexpr double kFired = 10.000018;
// The instants below must keep their order: completion, the taken line, the event, its card
// access, the row, then the first byte sent. Most cases rest on these few microseconds and
// milliseconds between them.
constexpr double kDone = 13.000018;
constexpr double kTaken = 13.000022;
constexpr double kEvent = 13.000081;  // "SPI initialized"
constexpr double kAccess = 13.000121;
constexpr double kRow = 13.00754;
constexpr double kSent = 13.011363;

struct World {
    PowerUpRecord p;

    // The default end lies after every instant the cases use, the latest being a pulse timeout
    // near 310 s, so a case that does not call ends() has no entry beyond its power-up.
    World() { p.end = 400; }

    // `handled`: the firmware ended the pulse at its completion (LDO2 high again), as the
    // completion handler does with the pulse under way; not when a radio-ready signal had ended it.
    World &shot(double fired, std::optional<double> done, const char *file = "SH000001.DAT",
                bool handled = true)
    {
        Shot s;
        s.started = fired - 0.000001;
        s.fired = fired;
        s.completed = done;
        s.outcome = file != nullptr ? "ok" : done ? "no-file" : "timeout";
        if (file != nullptr) {
            s.file = ShotFile{file, 300};
        }
        if (done && handled) {
            s.ended = *done + 0.000001;
        }
        p.shots.push_back(s);
        return *this;
    }
    World &line(double t, std::string text)
    {
        p.console.push_back(ConsoleLine{t, std::move(text)});
        return *this;
    }
    World &taken(double t = kTaken) { return line(t, "vUrozer done"); }
    // A radio-task event; a pulser-done event begins with a card access.
    World &event(double t, bool card)
    {
        line(t, "SPI initialized");
        if (card) {
            p.cardAccesses.push_back(static_cast<Nanos>(std::llround((t + 0.00004) * 1e9)));
        }
        return *this;
    }
    World &row(double at, const char *file, int n = 3)
    {
        p.rows.push_back(Row{n, std::string("0:/LOG/") + file + "\tThu Dec 21 17:00:13 2017", file, at});
        return *this;
    }
    World &frame(double t, board::trace::FrameKind kind, std::vector<std::uint8_t> mosi = {})
    {
        p.frames.push_back(Frame{t, kind, std::move(mosi)});
        return *this;
    }
    World &sent(const char *file, double from, double to, std::uint64_t bytes, bool complete,
                bool matches = true)
    {
        p.transfers.push_back(Transfer{file, bytes, complete, complete && matches, from, to});
        return *this;
    }
    // What the firmware sent of a transfer: its request to send at `from`, `packets` data packets,
    // its last frame at `last`, and the end of file when `eof`.
    World &sending(double from, double last, std::uint64_t packets, bool eof)
    {
        p.sending.push_back(Sending{from, last, packets, eof});
        return *this;
    }
    // The last shot's file: `bytes` of `planned` on the card, the write's FatFs result.
    World &wrote(std::uint64_t bytes, std::uint64_t planned, int result = 0)
    {
        p.shots.back().file->bytes = bytes;
        p.shots.back().file->planned = planned;
        p.shots.back().writeResult = result;
        return *this;
    }
    World &ends(const char *how, double at = 100, std::string stopped = {})
    {
        p.ended = how;
        p.end = at;
        p.stopped = std::move(stopped);
        return *this;
    }
    // The usual shot: fired, complete, taken, its event with its log access and its row.
    World &logged(const char *file = "SH000001.DAT")
    {
        return shot(kFired, kDone, file).taken().event(kEvent, true).row(kRow, file);
    }
};

struct Case {
    const char *title;
    std::function<World()> world;
    std::vector<std::string> verdicts;  // shot by shot
    std::string why;                    // the start of the last shot's reason
    // What of each shot reached the radio (one entry: the last shot's), and whether a frame told
    // the last one's radio why it has nothing; by default what the verdict implies: whole for
    // delivered, none and told for reported, none and untold for every other.
    std::vector<std::string> reached = {};
    std::optional<bool> told = {};
};

// GoogleTest finds this by argument-dependent lookup and prints the title in its messages;
// otherwise it would dump the bytes of the struct.
void PrintTo(const Case &c, std::ostream *out)
{
    *out << c.title;
}

class Verdict : public testing::TestWithParam<Case> {};

TEST_P(Verdict, FollowsFromWhatTheFirmwarePutOut)
{
    const auto &c = GetParam();
    const auto ledger = compute({c.world().p});
    ASSERT_EQ(ledger.size(), c.verdicts.size());
    for (std::size_t i = 0; i < ledger.size(); ++i) {
        EXPECT_EQ(ledger[i].verdict, c.verdicts[i]) << "shot " << i + 1 << ": " << ledger[i].why;
    }
    EXPECT_THAT(ledger.back().why, StartsWith(c.why));
    for (std::size_t i = 0; i < ledger.size(); ++i) {
        const std::string &verdict = c.verdicts[i];
        const bool last = i + 1 == ledger.size();
        std::string reached = verdict == "delivered" ? "whole" : "none";
        if (c.reached.size() == ledger.size()) {
            reached = c.reached[i];
        } else if (c.reached.size() == 1 && last) {
            reached = c.reached[0];
        }
        EXPECT_EQ(ledger[i].reached, reached) << "shot " << i + 1;
        if (last) {
            EXPECT_EQ(ledger[i].told, c.told.value_or(verdict == "reported"));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Roads, Verdict,
    testing::Values(
        Case{"DeliveredWhole",
             [] { return World().logged().sent("SH000001.DAT", kSent, 13.03, 300, true); },
             {"delivered"},
             "SH000001.DAT reached the radio whole"},
        Case{"WholeButNotAsOnTheCard",
             [] { return World().logged().sent("SH000001.DAT", kSent, 13.03, 300, true, false); },
             {"lost"},
             "SH000001.DAT reached the radio whole but not as the card holds it"},
        Case{"ChosenAgainLaterIsDelivered",
             [] {
                 // Its transfer stops (the link closed under it); a later selection chooses it again.
                 return World()
                     .logged()
                     .sent("SH000001.DAT", kSent, 13.02, 100, false)
                     .shot(20, 23, nullptr)
                     .taken(23.000004)
                     .event(23.00008, true)
                     .row(23.0075, "SH000001.DAT", 4)
                     .sent("SH000001.DAT", 23.011, 23.03, 300, true);
             },
             {"delivered", "not-chosen"},
             "it wrote no file; the selection chose SH000001.DAT (row 4)",
             {"duplicate"}},
        Case{"SelectionChoseAnother",
             [] {
                 return World()
                     .shot(kFired, kDone, "SH000002.DAT")
                     .taken()
                     .event(kEvent, true)
                     .row(kRow, "SH000001.DAT");
             },
             {"not-chosen"},
             "the selection chose SH000001.DAT (row 3)"},
        Case{"ErrorReportNoFile",
             [] {
                 return World()
                     .shot(kFired, kDone)
                     .taken()
                     .event(kEvent, true)
                     .frame(13.0076, FrameKind::errorReport, {0, 0, 0x04, 0x06, 0});
             },
             {"reported"},
             "no file: error report 04 06"},
        Case{"ErrorReportOversize",
             [] {
                 return World()
                     .shot(kFired, kDone)
                     .taken()
                     .event(kEvent, true)
                     .frame(13.0076, FrameKind::errorReport, {0, 0, 0x04, 0x07, 0});
             },
             {"reported"},
             "oversize: error report 04 07"},
        Case{"ErrorReportCardFailure",
             [] {
                 return World()
                     .shot(kFired, kDone)
                     .taken()
                     .event(kEvent, true)
                     .frame(13.0076, FrameKind::errorReport, {0, 0, 0x03, 0x08, 0});
             },
             {"reported"},
             "card failure: error report 03 08"},
        Case{"StatusFrameAfterAPulseThatNeverCompleted",
             [] {
                 // The pulse timeout ends the pulse (LDO2 high again) and has the status frame sent.
                 World w = World()
                               .shot(kFired, std::nullopt, nullptr)
                               .event(310.00002, false)
                               .frame(310.00006, FrameKind::status);
                 w.p.shots.back().ended = 310.000001;
                 return w;
             },
             {"reported"},
             "pulse timeout: status frame"},
        Case{"PulseTimeoutAnsweredWithTheTestShotQuery",
             [] {
                 // A ready signal at the tick of the timeout: the radio gets the query instead.
                 World w = World()
                               .shot(kFired, std::nullopt, nullptr)
                               .line(310.000026, "vUrozer no shot")
                               .event(310.00008, false)
                               .frame(310.00012, FrameKind::testQuery);
                 w.p.shots.back().ended = 310.000001;
                 return w;
             },
             {"reported"},
             "pulse timeout: \"vUrozer no shot\" at 310.000 s; the radio's ready signal"},
        Case{"ReadySignalDuringThePulse",
             [] {
                 // The completion handler ignores the completion: LDO2 did not go high.
                 return World()
                     .shot(kFired, kDone, "SH000001.DAT", false)
                     .event(11.00002, false)
                     .frame(11.00006, FrameKind::testQuery);
             },
             {"ready-ended"},
             "the radio's ready signal (test-shot query at 11.000 s) ended its pulse"},
        Case{"QueryBeforeAPulseThatIsTakenDoesNotEndIt",
             [] {
                 return World()
                     .shot(kFired, kDone)
                     .event(kFired + 0.00001, false)
                     .frame(kFired + 0.00005, FrameKind::testQuery)
                     .taken()
                     .event(kEvent, true)
                     .row(kRow, "SH000001.DAT")
                     .sent("SH000001.DAT", kSent, 13.03, 300, true);
             },
             {"delivered"},
             "SH000001.DAT reached"},
        Case{"ReadySignalEndsTheTransfer",
             [] {
                 return World()
                     .logged()
                     .sent("SH000001.DAT", kSent, 13.02, 100, false)
                     .event(13.021, false)
                     .frame(13.0211, FrameKind::testQuery);
             },
             {"ready-ended"},
             "the radio's ready signal (test-shot query at 13.021 s) ended its transfer"},
        Case{"ReadySignalBeforeTheTransferBegan",
             [] {
                 return World()
                     .shot(kFired, kDone)
                     .taken()
                     .event(kEvent, false)
                     .frame(13.0001, FrameKind::testQuery);
             },
             {"ready-ended"},
             "the radio's ready signal (test-shot query at 13.000 s) came before its transfer began"},
        Case{"CutOffInTheWindow",
             [] {
                 World w = World().logged().sent("SH000001.DAT", kSent, 13.02, 100, false);
                 w.p.cutOffCloses.push_back(13.021);
                 return w;
             },
             {"cut-off"},
             "its transfer was cut off in the cut-off window"},
        Case{"PowerLostDuringThePulse",
             [] { return World().shot(kFired, std::nullopt).ends("power-lost", 12); },
             {"power-lost"},
             "the power went during its pulse"},
        Case{"TheRunStoppedDuringThePulse",
             [] {
                 // Ctrl-C, or an output the host could not write: the run ends the power-up as a
                 // power cut would, and the ledger says who did it.
                 World w = World().shot(kFired, std::nullopt).ends("power-lost", 12);
                 w.p.stoppedBy = "SIGINT";
                 return w;
             },
             {"power-lost"},
             "the run was stopped by SIGINT during its pulse (at 12.000 s), as a power cut would stop it"},
        Case{"PowerLostDuringTheTransfer",
             [] {
                 return World()
                     .logged()
                     .sent("SH000001.DAT", kSent, 13.02, 100, false)
                     .ends("power-lost", 13.02);
             },
             {"power-lost"},
             "the power went while its event was under way"},
        Case{"PulseUnderWayAtTheEnd",
             [] { return World().shot(kFired, std::nullopt).ends("run-end", 12); },
             {"under-way"},
             "its pulse was under way"},
        Case{"TransferUnderWayAtTheEnd",
             [] {
                 World w =
                     World().logged().sent("SH000001.DAT", kSent, 13.02, 100, false).ends("run-end", 20);
                 w.p.linkOpenAtEnd = true;
                 return w;
             },
             {"under-way"},
             "its transfer was under way"},
        Case{"TransferThatStoppedWithTheLinkClosed",
             [] {
                 return World().logged().sent("SH000001.DAT", kSent, 13.02, 100, false).ends("run-end", 20);
             },
             {"lost"},
             "its transfer stopped at 13.020 s with 100 of 300 bytes at the radio"},
        Case{"FailedSelectionThatSentAnotherFile",
             [] {
                 // A ready signal afterwards does not turn it into a reason.
                 return World()
                     .shot(kFired, kDone, "SH000002.DAT")
                     .taken()
                     .event(kEvent, true)
                     .line(13.0027, "The physical drive cannot work")
                     .sent("SH000001.DAT", 13.0067, 13.03, 300, true)
                     .event(14, false)
                     .frame(14.00004, FrameKind::testQuery);
             },
             {"lost"},
             "its selection chose nothing (\"The physical drive cannot work\"), and the radio got "
             "SH000001.DAT",
             {"duplicate"}},
        Case{"FullCardSendsTheNewestFileAgain",
             [] {
                 // The card has no room: the second shot's file is never written, the selection
                 // finds the first shot's again and sends it, and the shot log takes no row.
                 World w = World().logged().sent("SH000001.DAT", kSent, 13.03, 300, true);
                 w.shot(20, 23, nullptr)
                     .taken(23.000004)
                     .event(23.00008, true)
                     .sent("SH000001.DAT", 23.011, 23.03, 300, true);
                 w.p.shots.back().outcome = "ok";
                 w.p.shots.back().writeResult = 7;
                 return w;
             },
             {"delivered", "not-chosen"},
             "the pulser could not write its file (FatFs result 7, refused: a full card, say); the selection "
             "chose SH000001.DAT again, the newest shot file on the card",
             {"duplicate"}},
        Case{"NoRowAndAnOlderFileWhileItsOwnWasThere",
             [] {
                 // Its own file was written, yet the event sent an older one without a row and
                 // without a word: nothing the firmware put out says why.
                 return World()
                     .logged()
                     .sent("SH000001.DAT", kSent, 13.03, 300, true)
                     .shot(20, 23, "SH000002.DAT")
                     .taken(23.000004)
                     .event(23.00008, true)
                     .sent("SH000001.DAT", 23.011, 23.03, 300, true);
             },
             {"delivered", "lost"},
             "its selection chose nothing, and the radio got SH000001.DAT instead of an error report",
             {"duplicate"}},
        Case{"WithheldAndNeverServed",
             [] {
                 return World()
                     .shot(kFired, kDone, "SH000002.DAT")
                     .event(14, false)
                     .frame(14.00004, FrameKind::testQuery);
             },
             {"lost"},
             "its completion was withheld (no \"vUrozer done\"), and no event of the radio task served it"},
        Case{"WithheldThenServedByTheNextEvent",
             [] {
                 return World()
                     .shot(kFired, kDone, "SH000002.DAT")
                     .event(14, true)
                     .row(14.0075, "SH000002.DAT")
                     .sent("SH000002.DAT", 14.011, 14.03, 300, true);
             },
             {"delivered"},
             "SH000002.DAT reached"},
        Case{"WithheldThenAnotherChosen",
             [] {
                 // Served by an event whose selection came before its file was there.
                 return World()
                     .shot(kFired, kDone, "SH000002.DAT")
                     .event(14, true)
                     .row(14.0075, "SH000001.DAT");
             },
             {"not-chosen"},
             "the selection chose SH000001.DAT"},
        Case{"CompletionIgnoredWithoutAFrameThatSaysWhy",
             [] { return World().shot(kFired, kDone, "SH000001.DAT", false).ends("run-end", 20); },
             {"lost"},
             "its completion was ignored"},
        Case{"TheFirmwareStopped",
             [] {
                 return World()
                     .shot(kFired, kDone)
                     .taken()
                     .event(kEvent, true)
                     .ends("stopped", 13.004, "aborted: Aborting...");
             },
             {"lost"},
             "the firmware stopped: aborted: Aborting..."},

        // ---- what of a shot's data reached the radio, and what the radio was told
        Case{
            "PartOfItsFileWrittenIsNoDelivery",
            [] {
                // A full card: the pulser wrote 120 of its 300 bytes, and the radio got those whole.
                return World().logged().wrote(120, 300, 7).sent("SH000001.DAT", kSent, 13.03, 120, true);
            },
            {"partial"},
            "SH000001.DAT reached the radio whole, as the card holds it, at 13.030 s; the pulser could write "
            "only 120 of the 300 bytes of its file (FatFs result 7",
            {"part"}},
        Case{"AnEarlierShotsFileAgainIsADuplicate",
             [] {
                 // The full card again, the second shot's file not written at all.
                 World w = World().logged().sent("SH000001.DAT", kSent, 13.03, 300, true);
                 w.shot(20, 23, nullptr)
                     .taken(23.000004)
                     .event(23.00008, true)
                     .row(23.0075, "SH000001.DAT", 4)
                     .sent("SH000001.DAT", 23.011, 23.03, 300, true);
                 w.p.shots.back().outcome = "ok";
                 w.p.shots.back().writeResult = 7;
                 return w;
             },
             {"delivered", "not-chosen"},
             "the pulser could not write its file (FatFs result 7, refused: a full card, say); the selection "
             "chose SH000001.DAT (row 4)",
             {"duplicate"}},
        Case{"ALaterShotsFileInItsPlaceIsNoDuplicate",
             [] {
                 // Both completions served by one event: the newest file goes out for both.
                 return World()
                     .shot(kFired, kDone, "SH000001.DAT")
                     .shot(11, 12, "SH000002.DAT")
                     .taken()
                     .event(kEvent, true)
                     .row(kRow, "SH000002.DAT")
                     .sent("SH000002.DAT", kSent, 13.03, 300, true);
             },
             {"not-chosen", "delivered"},
             "SH000002.DAT reached the radio whole",
             {"none", "whole"}},
        Case{"ItsOwnFileWithoutARowIsItsOwn",
             [] {
                 // A shot log with no room for the row; the selection sent the shot's own file.
                 return World()
                     .shot(kFired, kDone)
                     .taken()
                     .event(kEvent, true)
                     .wrote(120, 300, 7)
                     .sent("SH000001.DAT", kSent, 13.03, 120, true);
             },
             {"partial"},
             "SH000001.DAT reached the radio whole",
             {"part"}},
        Case{"TransferTheRadioDroppedWhileEveryPacketWentOut",
             [] {
                 // A pass slower than the radio's silence: the radio stops taking it at 13.02 s,
                 // and the firmware sends on to the end of file; a query at 600 s changes nothing.
                 return World()
                     .logged()
                     .sent("SH000001.DAT", kSent, 13.02, 0, false)
                     .sending(kSent, 14.5, 3, true)
                     .event(600, false)
                     .frame(600.00004, FrameKind::testQuery);
             },
             {"dropped"},
             "the radio dropped its transfer at 13.020 s with 0 of 300 bytes, while the firmware sent 3 "
             "packets and the end of file, the last frame at 14.500 s"},
        Case{"TransferTheRadioNeverTook",
             [] { return World().logged().sending(kSent, 14.5, 3, true).ends("run-end", 20); },
             {"dropped"},
             "the radio took none of its transfer (not listening: asleep, say), while the firmware sent 3 "
             "packets"},
        Case{"TransferThatStoppedBeforeItsEndOfFileIsNoDrop",
             [] {
                 return World()
                     .logged()
                     .sent("SH000001.DAT", kSent, 13.02, 100, false)
                     .sending(kSent, 13.019, 1, false)
                     .ends("run-end", 20);
             },
             {"lost"},
             "its transfer stopped at 13.020 s with 100 of 300 bytes at the radio"},
        Case{"TransferThatNeverMovesIsStuck",
             [] {
                 // A radio that never asks for a packet (asleep, a build that cannot wake it).
                 World w = World().logged().sending(kSent, kSent, 0, false).ends("run-end", 3600);
                 w.p.linkOpenAtEnd = true;
                 return w;
             },
             {"stuck"},
             "its request to send went out at 13.011 s, and no packet of it since"},
        Case{"SlowTransferStillMovingIsUnderWay",
             [] {
                 // Open an hour, but its last packet went out a moment before the end.
                 World w = World()
                               .logged()
                               .sent("SH000001.DAT", kSent, 3599.9, 200, false)
                               .sending(kSent, 3599.9, 2, false)
                               .ends("run-end", 3600);
                 w.p.linkOpenAtEnd = true;
                 return w;
             },
             {"under-way"},
             "its transfer was under way"},
        Case{"RowWrittenThenNothingSentBeforeTheNextShot",
             [] {
                 // Its event wrote its row and sent the radio nothing (the link closed under it
                 // before the request to send); the next shot's event supersedes it.
                 return World()
                     .logged()
                     .shot(20, 23, "SH000002.DAT")
                     .taken(23.000004)
                     .event(23.00008, true)
                     .row(23.0075, "SH000002.DAT", 4)
                     .sent("SH000002.DAT", 23.011, 23.03, 300, true);
             },
             {"lost", "delivered"},
             "SH000002.DAT reached"},
        Case{"RowWrittenThenAFrameTheRadioCouldNotReadBeforeTheNextShot",
             [] {
                 // The next shot's start closed the link in the middle of the request to send:
                 // the radio got a frame it could not read, and the newer file superseded it.
                 World w = World().logged();
                 w.p.garbled.push_back(13.05);
                 return w.shot(20, 23, "SH000002.DAT")
                     .taken(23.000004)
                     .event(23.00008, true)
                     .row(23.0075, "SH000002.DAT", 4)
                     .sent("SH000002.DAT", 23.011, 23.03, 300, true);
             },
             {"not-chosen", "delivered"},
             "SH000002.DAT reached"},
        Case{"AGarbledFrameInItsTransferIsLost",
             [] {
                 // A byte exchange failed inside the transfer: the radio could not read one packet,
                 // the firmware sent on, and the next shot's file superseded it.
                 World w = World()
                               .logged()
                               .sent("SH000001.DAT", kSent, 13.03, 200, false)
                               .sending(kSent, 13.03, 3, false);
                 w.p.garbled.push_back(13.02);
                 return w.shot(20, 23, "SH000002.DAT")
                     .taken(23.000004)
                     .event(23.00008, true)
                     .row(23.0075, "SH000002.DAT", 4)
                     .sent("SH000002.DAT", 23.011, 23.03, 300, true);
             },
             {"lost", "delivered"},
             "SH000002.DAT reached"},
        Case{"AnEarlierTransferOfItsNameDeliversNothing",
             [] {
                 // The radio got a file of the same name before the shot fired (an earlier card).
                 return World().sent("SH000001.DAT", 2, 5, 300, true).logged().ends("run-end", 20);
             },
             {"lost"},
             "the selection chose it (row 3), but the radio got no request to send for it"},
        Case{"SilentEventThenAnotherShotsEventIsLost",
             [] {
                 // Its event neither chose a file nor sent anything; the next shot's event follows.
                 return World()
                     .shot(kFired, kDone, "SH000001.DAT")
                     .taken()
                     .event(kEvent, true)
                     .shot(20, 23, "SH000002.DAT")
                     .taken(23.000004)
                     .event(23.00008, true)
                     .row(23.0075, "SH000002.DAT", 4)
                     .sent("SH000002.DAT", 23.011, 23.03, 300, true);
             },
             {"lost", "delivered"},
             "SH000002.DAT reached"},
        Case{"WithheldServedStoppedShortThenAStatusFrameIsLost",
             [] {
                 // Served, its transfer stopped short, a pulser-done event went by; a status frame
                 // later tells of another shot's timeout, not of this one's stopped transfer.
                 World w = World()
                               .shot(kFired, kDone, "SH000002.DAT")
                               .event(14, true)
                               .row(14.0075, "SH000002.DAT")
                               .sent("SH000002.DAT", 14.011, 14.02, 100, false)
                               .event(15, true)
                               .shot(20, std::nullopt, nullptr)
                               .event(320.00002, false)
                               .frame(320.00006, FrameKind::status)
                               .ends("run-end", 400);
                 w.p.shots.back().ended = 320.000001;
                 return w;
             },
             {"lost", "reported"},
             "pulse timeout: status frame"}),
    [](const auto &p) { return std::string(p.param.title); });

// The shots of a run are numbered through its power-ups, and a file a later power-up sends is
// delivered.
TEST(Ledger, ShotsNumberedThroughThePowerUpsAndDeliveredByALaterOne)
{
    World first = World().shot(kFired, std::nullopt).ends("power-lost", 12);
    World second = World()
                       .shot(52, 55, "SH000002.DAT")
                       .taken(55.000004)
                       .event(55.00008, true)
                       .row(55.0075, "SH000002.DAT");
    second.p.start = 17;
    second.p.end = 60;
    second.sent("SH000002.DAT", 55.011, 55.03, 300, true);
    const auto ledger = compute({first.p, second.p});
    ASSERT_EQ(ledger.size(), 2u);
    EXPECT_EQ(ledger[0].shot, 1);
    EXPECT_EQ(ledger[0].verdict, "power-lost");
    EXPECT_EQ(ledger[1].shot, 2);
    EXPECT_EQ(ledger[1].verdict, "delivered");
    ASSERT_TRUE(ledger[1].logRow.has_value());
    EXPECT_EQ(ledger[1].logRow->row, 3);
    EXPECT_EQ(ledger[1].transfers.size(), 1u);
    EXPECT_EQ(toJson(counts(ledger)), (nlohmann::ordered_json{{"delivered", 1},
                                                              {"partial", 0},
                                                              {"not-chosen", 0},
                                                              {"reported", 0},
                                                              {"ready-ended", 0},
                                                              {"dropped", 0},
                                                              {"cut-off", 0},
                                                              {"power-lost", 1},
                                                              {"under-way", 0},
                                                              {"stuck", 0},
                                                              {"lost", 0}}));
}

TEST(Ledger, RecordRoundTripsThroughJson)
{
    // Every field set to something other than its default, so that one the JSON drops shows.
    World w = World()
                  .logged()
                  .wrote(200, 300, 7)
                  .sent("SH000001.DAT", kSent, 13.03, 200, true)
                  .sending(kSent, 13.02, 2, true)
                  .frame(14, FrameKind::status, {1, 2})
                  .ends("stopped", 20, "aborted: Aborting...");
    w.p.start = 0.5;
    w.p.shots.back().test = true;
    w.p.shots.back().ended = 13.1;
    w.p.cutOffCloses = {13.5};
    w.p.garbled = {13.6};
    w.p.linkOpenAtEnd = true;
    w.p.stoppedBy = "SIGTERM";
    const PowerUpRecord back = recordFromJson(toJson(w.p));
    EXPECT_TRUE(back == w.p);
    // The ledger as the summary holds it reads back as itself.
    const Ledger ledger = compute({w.p});
    Ledger read = ledgerFromJson(toJson(ledger));
    ASSERT_EQ(read.size(), ledger.size());
    EXPECT_EQ(read[0].reached, "part");
    EXPECT_TRUE(read == ledger);
    const Delivery d = delivery(ledger);
    EXPECT_TRUE(deliveryFromJson(toJson(d)) == d);
}

// The headline counts every shot once: whole, still under way, or never (told or not, a part, a
// duplicate).
TEST(Ledger, HeadlineSaysWhatReachedTheRadio)
{
    const auto entry = [](const char *verdict, const char *reached, bool told) {
        Entry e;
        e.verdict = verdict;
        e.reached = reached;
        e.told = told;
        return e;
    };
    const Ledger ledger = {entry("delivered", "whole", false),      entry("delivered", "whole", false),
                           entry("reported", "none", true),         entry("partial", "part", false),
                           entry("not-chosen", "duplicate", false), entry("under-way", "none", false),
                           entry("dropped", "none", false)};
    const Delivery d = delivery(ledger);
    EXPECT_TRUE(
        (d ==
         Delivery{
             .shots = 7, .whole = 2, .underWay = 1, .never = 4, .untold = 3, .part = 1, .duplicates = 1}));
    EXPECT_EQ(headline(d),
              "2 of 7 shots reached the radio whole; 1 still under way at the end; 4 never did "
              "(3 of them without the radio being told); 1 duplicate file sent");
    EXPECT_EQ(headline(delivery({entry("delivered", "whole", false)})),
              "1 of 1 shot reached the radio whole; 0 never did; 0 duplicate files sent");
}

// ---- what a run of the simulator makes of it -----------------------------------------------

nlohmann::json report(const PowerUpRecord &p, const std::string &end = "time-limit",
                      const std::string &message = "")
{
    // The shots travel inside ledger_record, in the form that recordFromJson reads; the way the
    // run ended and its message stand beside it, apart from the record's own `ended` and
    // `stopped`.
    return {{"index", 1},
            {"started_at", p.start},
            {"ended_at", p.end},
            {"end", end},
            {"message", message},
            {"shots", {{"started", p.shots.size()}}},
            {"ledger_record", toJson(p)}};
}

struct ExitCase {
    const char *title;
    std::function<nlohmann::json()> report;
    int status;
    std::string result;  // the printed result line
};

void PrintTo(const ExitCase &c, std::ostream *out)
{
    *out << c.title;
}

class RunResult : public testing::TestWithParam<ExitCase> {};

TEST_P(RunResult, FailsWhenAShotIsLostOrTheFirmwareStopped)
{
    const auto &c = GetParam();
    sim::RunFacts facts;
    facts.build = "full";
    facts.duration = 100;
    facts.card = "/nonexistent/card.img";
    facts.out = "out";
    const sim::RunSummary summary =
        world::run::summarise(facts, {world::run::powerUpReportFromJson(c.report())});
    const sim::Verdict verdict = world::run::judge(summary);
    EXPECT_EQ(verdict.status, c.status);
    EXPECT_EQ(summary.ledger->size(), 1u);
    testing::internal::CaptureStdout();
    sim::printSummary(summary, verdict, facts, 0.1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("  result     " + c.result + "\n"));
    EXPECT_THAT(out, HasSubstr("ledger     1 periodic at 10.000 s: "));
    EXPECT_THAT(out, HasSubstr("0 ready-ended, 0 dropped, 0 cut-off"));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, RunResult,
    testing::Values(
        ExitCase{"EveryShotAccountedFor",
                 [] { return report(World().logged().sent("SH000001.DAT", kSent, 13.03, 300, true).p); },
                 sim::kExitOk, "ok"},
        ExitCase{"AShotLost",
                 [] { return report(World().logged().sent("SH000001.DAT", kSent, 13.02, 100, false).p); },
                 sim::kExitFailed, "FAILED: 1 shot lost"},
        ExitCase{"TheFirmwareAborted",
                 [] {
                     return report(World().logged().ends("stopped", 13.004, "aborted: Aborting...").p,
                                   "aborted", "Aborting...\n");
                 },
                 sim::kExitFailed, "FAILED: the firmware stopped early: Aborting..."},
        // The line says what the exit status stands for: the misuse, not the shot lost beside it.
        ExitCase{"AShotLostBesideMisuse",
                 [] {
                     auto j = report(World().logged().sent("SH000001.DAT", kSent, 13.02, 100, false).p);
                     j["faults"] = {{{"t", 13.0}, {"what", "SPI_transfer on a closed link"}}};
                     j["fault_count"] = 1;
                     return j;
                 },
                 sim::kExitFailed, "FAILED"}),
    [](const auto &p) { return std::string(p.param.title); });

}  // namespace
