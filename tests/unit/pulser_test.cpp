// The pulser beside the controller: fired on its fire line, it writes the next shot file into
// /LOG on the shared card and pulses its done line, or fails as its plan says. mtools and
// fsck.fat read the card afterwards.
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ti/drivers/GPIO.h>
#include <ti/drivers/SDSPI.h>
#include <ti/sysbios/BIOS.h>

#include "board/board.hpp"
#include "world/card_image.hpp"

namespace {

using namespace shotlink::test;
using board::Board;
using board::costs::kMilli;
using board::costs::kSecond;
using board::costs::Nanos;
using board::devices::Pulser;
using board::devices::ShotOutcome;
using board::devices::ShotPlan;
using testing::ElementsAre;

// What the controller does in these runs, from interrupt handlers the test raises.
SDSPI_Handle held = nullptr;

// Drops the line again at once so that the next call makes a new rising edge; the shot's time is
// taken at the rise.
void fireShot()
{
    GPIO_write(board::pins::kPulserFire, 1);
    GPIO_write(board::pins::kPulserFire, 0);
}
void mountCard()
{
    SDSPI_Params params;
    SDSPI_Params_init(&params);
    // Kept at file scope because the handlers are plain function pointers and cannot capture: this
    // is how the handle reaches unmountCard.
    held = SDSPI_open(0, 0, &params);
}
// Needs mountCard to have run earlier in the same simulation, since it closes whatever handle that
// left in `held`.
void unmountCard()
{
    SDSPI_close(held);
}
// Occupies the card by its select line alone, with no driver open, so the pulser has to respect
// the line as well as the driver.
void selectCard()
{
    GPIO_write(board::pins::kSdCs, 0);
}
void deselectCard()
{
    GPIO_write(board::pins::kSdCs, 1);
}

class PulserOnTheBoard : public ::testing::Test {
protected:
    // Card with /LOG holding shot file 7, a file of another name and a look-alike.
    CardFile usedCard()
    {
        return CardImage::fat16(scratch / "card.img", 8_MiB)
            .dir("LOG")
            .file("LOG/SH000007.DAT", 300)
            .text("LOG/NOTES.TXT", "pulser log\n")
            .file("LOG/SH00009X.DAT", 10)
            .build();
    }

    void insert(const CardFile &card) { boardWith(card.path.string()); }

    // An empty `image` leaves the slot empty. The 60 s run outlasts the latest event scheduled
    // here, a shot fired at 20 s.
    void boardWith(std::string image)
    {
        board_ = std::make_unique<Board>(
            board::Config{.duration = 60 * kSecond, .tickPeriod = 0, .cardImage = std::move(image)});
        board_->gpio().watch([this](unsigned line, bool level) {
            // Only the rise is recorded, so one pulse gives one entry in doneEdges.
            if (line == board::pins::kPulserDone && level) {
                doneEdges.push_back(board_->cpu().now());
            }
        });
    }

    // `what` runs as the controller at `at`.
    void at(Nanos when, void (*what)())
    {
        // Each call registers an interrupt of its own, named after its instant, and the scheduled
        // callback merely raises it, so `what` runs in a handler. The board must already exist:
        // call insert or boardWith first.
        int irq = board_->cpu().addInterrupt("test-" + std::to_string(when), 1, what);
        board_->cpu().schedule(when, [this, irq] { board_->cpu().raise(irq); });
    }

    // Plans and events have to be set before this call, and results read after it. The lambda
    // stands in for the firmware's main: both drivers are initialised before BIOS_start because
    // the handlers use them.
    void run()
    {
        board_->powerUp([] {
            GPIO_init();
            SDSPI_init();
            BIOS_start();
        });
    }

    Pulser &pulser() { return board_->pulser(); }

    // Declared before board_ and so destroyed after it: the directory with the card image outlives
    // the board using it.
    ScratchDir scratch;
    std::unique_ptr<Board> board_;
    std::vector<Nanos> doneEdges;
};

// A `size` of 0 means that no file is expected, and the test then checks for an empty file name
// instead of contents.
struct OutcomeCase {
    ShotOutcome outcome;
    bool signals;
    std::vector<std::string> logAfter;  // mdir of LOG after the shot
    std::uint32_t size;                 // of the new file
};

void PrintTo(const OutcomeCase &c, std::ostream *out)
{
    *out << board::devices::toString(c.outcome);
}

// WithParamInterface rather than TestWithParam, which would bring in testing::Test a second time
// beside the fixture's own.
class PulserOutcome : public PulserOnTheBoard, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(PulserOutcome, OneShotOnACardThatHoldsShotSeven)
{
    const OutcomeCase &c = GetParam();
    const CardFile card = usedCard();
    insert(card);
    // Plans count shots from 1 while shots() is indexed from 0, so plan 1 shows up as shots()[0].
    pulser().plan(1, ShotPlan{.outcome = c.outcome});
    at(1 * kSecond, fireShot);
    run();

    ASSERT_EQ(pulser().shots().size(), 1u);
    const auto &shot = pulser().shots()[0];
    EXPECT_EQ(shot.firedAt, 1 * kSecond) << "the rising edge";
    if (c.signals) {
        EXPECT_THAT(doneEdges, ElementsAre(shot.firedAt + board::costs::kPulserShotDuration));
    } else {
        EXPECT_TRUE(doneEdges.empty());
    }
    EXPECT_EQ(mdir(card, "LOG"), c.logAfter);
    if (c.size > 0) {
        // The highest shot file on the card is 7, so the new one is 8; the look-alike SH00009X.DAT
        // must not push the number up.
        EXPECT_EQ(shot.file, "/LOG/SH000008.DAT");
        EXPECT_EQ(shot.size, c.size);
        EXPECT_EQ(mtype(card, "LOG/SH000008.DAT"), Pulser::fileBytes(8, c.size));
    } else {
        EXPECT_EQ(shot.file, "");
    }
    EXPECT_TRUE(fsck(card).clean) << fsck(card).output;
    EXPECT_FALSE(pulser().busy());
}

// Order matters, as the listings are compared as vectors: the card's own files as usedCard adds
// them, then the new one last.
const std::vector<std::string> kBefore = {"SH000007.DAT", "NOTES.TXT", "SH00009X.DAT"};
const std::vector<std::string> kAfter = {"SH000007.DAT", "NOTES.TXT", "SH00009X.DAT", "SH000008.DAT"};

INSTANTIATE_TEST_SUITE_P(Outcomes, PulserOutcome,
                         ::testing::Values(OutcomeCase{ShotOutcome::ok, true, kAfter,
                                                       Pulser::kDefaultFileSize},
                                           OutcomeCase{ShotOutcome::oversize, true, kAfter, 150'001},
                                           OutcomeCase{ShotOutcome::noFile, true, kBefore, 0},
                                           OutcomeCase{ShotOutcome::timeout, false, kBefore, 0}),
                         [](const auto &p) {
                             std::string name = board::devices::toString(p.param.outcome);
                             // GoogleTest accepts only letters, digits and underscores in a
                             // parameter name, so the hyphen has to go.
                             return name == "no-file" ? std::string("noFile") : name;
                         });

// Shot numbers and file numbers drift apart here. The fire at 1 s is shot 1, which times out
// without a file; the one at 2 s is ignored and uses up no plan; 10 s is shot 2 and writes
// SH000001.DAT; 20 s is shot 3, which takes plan 3 and writes SH000002.DAT with 777 bytes.
TEST_F(PulserOnTheBoard, AfterATimeoutTheNextShotNumbersOnAndTakesItsOwnSize)
{
    const CardFile card = CardImage::fat32(scratch / "card.img", 40_MiB).build();
    insert(card);
    pulser().plan(1, ShotPlan{.outcome = ShotOutcome::timeout});
    pulser().plan(3, ShotPlan{.fileSize = 777, .duration = 500 * kMilli});
    at(1 * kSecond, fireShot);
    at(2 * kSecond, fireShot);  // during the first shot: ignored
    at(10 * kSecond, fireShot);
    at(20 * kSecond, fireShot);
    run();

    ASSERT_EQ(pulser().shots().size(), 3u);
    EXPECT_EQ(pulser().ignoredFires(), 1u);
    // The timed-out shot is listed in shots() but not counted as completed.
    EXPECT_EQ(pulser().completed(), 2u);
    // No /LOG on the card: the pulser makes it.
    EXPECT_THAT(mdir(card, "LOG"), ElementsAre("SH000001.DAT", "SH000002.DAT"));
    EXPECT_EQ(mtype(card, "LOG/SH000001.DAT"), Pulser::fileBytes(1, Pulser::kDefaultFileSize));
    EXPECT_EQ(mtype(card, "LOG/SH000002.DAT"), Pulser::fileBytes(2, 777));
    EXPECT_EQ(pulser().shots()[2].doneAt - pulser().shots()[2].firedAt, 500 * kMilli);
    EXPECT_TRUE(fsck(card).clean) << fsck(card).output;
}

struct Hold {
    const char *name;
    void (*take)();
    void (*release)();
};

void PrintTo(const Hold &h, std::ostream *out)
{
    *out << h.name;
}

class PulserWhileTheControllerHoldsTheCard : public PulserOnTheBoard,
                                             public ::testing::WithParamInterface<Hold> {};

TEST_P(PulserWhileTheControllerHoldsTheCard, WritesOnlyOnceTheCardIsFree)
{
    const CardFile card = usedCard();
    insert(card);
    at(1 * kSecond, GetParam().take);
    at(2 * kSecond, fireShot);
    at(9 * kSecond, GetParam().release);  // four seconds after the file fell due
    run();

    ASSERT_EQ(pulser().shots().size(), 1u);
    const auto &shot = pulser().shots()[0];
    ASSERT_EQ(doneEdges.size(), 1u);
    EXPECT_GE(doneEdges[0], 9 * kSecond);
    // The pulser notices the release at its next try, so the done edge may lag it by at most one
    // retry interval.
    EXPECT_LE(doneEdges[0], 9 * kSecond + board::costs::kPulserCardRetry);
    // Four seconds of waiting with at least 3900 tries comes to about one per millisecond, with a
    // little slack.
    EXPECT_GE(shot.cardWaits, 3900u);
    EXPECT_EQ(shot.file, "/LOG/SH000008.DAT");
    EXPECT_EQ(mtype(card, "LOG/SH000008.DAT"), Pulser::fileBytes(8, Pulser::kDefaultFileSize));
    EXPECT_TRUE(board_->faults().empty());
}

INSTANTIATE_TEST_SUITE_P(Holds, PulserWhileTheControllerHoldsTheCard,
                         ::testing::Values(Hold{"DriverOpen", mountCard, unmountCard},
                                           Hold{"ChipSelectLow", selectCard, deselectCard}),
                         [](const auto &p) { return std::string(p.param.name); });

// Unlike a planned noFile outcome, the plan here is the default and the card is what fails: the
// done pulse still comes, and only `result` tells why there is no file.
TEST_F(PulserOnTheBoard, WithTheSlotEmptyTheShotIsSignalledWithoutAFile)
{
    boardWith("");
    at(1 * kSecond, fireShot);
    run();
    ASSERT_EQ(pulser().shots().size(), 1u);
    EXPECT_EQ(pulser().shots()[0].result, FR_NOT_READY);
    EXPECT_EQ(pulser().shots()[0].file, "");
    EXPECT_EQ(doneEdges.size(), 1u);
}

}  // namespace
