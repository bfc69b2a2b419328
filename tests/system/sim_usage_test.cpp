// shotlink-sim refusing what it cannot run: bad options, bad scenarios, unusable images. Each
// ends with status 2 and one line that says why, and leaves the card as it was.
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "board/hostfile.hpp"
#include "sim_run.hpp"
#include "world/card_image.hpp"

namespace {

namespace fs = std::filesystem;
using namespace shotlink::test;
using shotlink::system::readBytes;
using shotlink::system::runSim;
using shotlink::system::writeScenario;
using testing::HasSubstr;

// A lock the test holds, as another run of shotlink-sim would, for the cases that find one.
board::hostfile::Lock g_held;

// Takes the lock through `g_held`, so it outlives the setup that calls this and is still held
// while the program runs. `create` is false for a card, which is already built, and true for the
// lock file of a directory made a moment before. ASSERT_EQ needs a function that returns void and
// leaves only this one, so the test body goes on after a failed take.
void holdLock(const fs::path &file, bool create)
{
    // An empty string from `take` means the lock is held; any other text is the reason it is not,
    // and the failure prints it.
    ASSERT_EQ(g_held.take(file, create), "") << file;
}

// Puts what a case needs into the scratch directory before the run: `card` is where the card
// lies, `scenario` the path "SCENARIO" stands for.
using Setup = void (*)(const fs::path &scratch, const fs::path &card, const fs::path &scenario);

// One refusal, filled in by position, so the order of the fields matters. Those from `status` on
// have defaults: a case that needs only a reason stops there, while one with a `setup` has to
// spell out `status` and `cardAt` first.
struct BadRun {
    // Becomes the last part of the test's name, so it must be unique within its instantiation and
    // hold only letters, digits and underscores, or GoogleTest refuses it.
    const char *name;
    std::vector<std::string> args;    // "SCENARIO" stands for the scenario file, "CARD" for the card
    // With null the body writes no scenario file; a case that still passes "SCENARIO" has its
    // `setup` write one.
    const char *scenario;             // JSON text, or null
    // Matched as a part of stderr, so a case may give only the words that matter to it. The marks
    // PID and CARD_PATH in it are filled in after the run.
    const char *reason;               // what the one line must say
    int status = 2;                   // 2: bad usage; 1: an output the run cannot write
    // May hold directories: "d/console.log" puts the card where a run with `--out d` would write
    // its console log.
    const char *cardAt = "card.img";  // where the card lies in the scratch directory
    // A plain function pointer, so the lambdas in the tables cannot capture anything: what they
    // need comes in through the three paths, and a lock they take goes into `g_held`.
    Setup setup = nullptr;
};

// GoogleTest finds this by argument type and prints the case's name in its messages instead of the
// raw bytes of the struct.
void PrintTo(const BadRun &run, std::ostream *out)
{
    *out << run.name;
}

// Holds no state of its own; it ties the one test body below to the two tables of cases, BadUsage
// and Hostile.
class SimRefuses : public testing::TestWithParam<BadRun> {};

// The order of the steps counts: build the card, write the scenario, read the card's bytes, run
// the setup, start the program, let the lock go, and only then compare. The card is built and
// compared in each case, also where the arguments never name it.
TEST_P(SimRefuses, WithOneLineAndTheCardUntouched)
{
    ScratchDir scratch;
    const fs::path at = scratch / GetParam().cardAt;
    // For "card.img" the parent is the scratch directory itself and nothing happens; for
    // "d/received/old.img" this makes both `d` and `d/received`, so the output directory is there
    // before the run.
    fs::create_directories(at.parent_path());
    // A sound volume with a file on it, so that a refusal comes from what the case gets wrong and
    // not from the card, and so that there is content to lose.
    const CardFile card = CardImage::fat16(at, 8_MiB).dir("LOG").file("LOG/SH000001.DAT", 700).build();
    const fs::path scenario = scratch / "scenario.json";
    if (GetParam().scenario != nullptr) {
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // the program opens the file.
        std::ofstream(scenario) << GetParam().scenario;
    }
    // Read first: a lock the setup takes names its holder only until the holder closes a
    // descriptor of the file.
    const auto before = readBytes(card.path);
    if (GetParam().setup != nullptr) {
        // Runs after the card's bytes were read, so a setup may link to the card or lock it but
        // must not change its contents.
        GetParam().setup(scratch.path(), card.path, scenario);
    }
    std::vector<std::string> args;
    for (const std::string &a : GetParam().args) {
        // Only an argument that is the mark as a whole is replaced: {"--card", "CARD"} gets the
        // card's full path, while a text that merely contains the word passes through as it
        // stands.
        args.push_back(a == "SCENARIO" ? scenario.string() : a == "CARD" ? card.path.string() : a);
    }

    // The scratch directory is the working directory of the run, which is what makes relative
    // names in the cases, such as "adir", "d" or ".", point into it.
    const auto run = runSim(args, scratch.path());
    // The lock is global, so one left held would reach into the next case of the same process. It
    // is let go in each case, also where none was taken, and before the card is opened again
    // below.
    g_held.release();

    EXPECT_EQ(run.status, GetParam().status) << run.err;
    // "PID" in a reason stands for this process, which holds the lock; CARD_PATH for the card.
    std::string reason = GetParam().reason;
    // "(held by process PID)" becomes "(held by process 4321)" when this process has the id 4321.
    // PID is replaced before CARD_PATH, so the letters "PID" in a scratch path are never taken for
    // the mark.
    for (const auto &[mark, value] : {std::pair<std::string, std::string>{"PID", std::to_string(::getpid())},
                                      {"CARD_PATH", card.path.string()}}) {
        // Only the first place a mark stands is filled in, and a reason without the mark stays as
        // it is.
        if (const auto where = reason.find(mark); where != std::string::npos) {
            reason.replace(where, mark.size(), value);
        }
    }
    EXPECT_THAT(run.err, HasSubstr(reason));
    // Exactly one line end: a usage text after the message fails this, and so does a message
    // without its newline.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(readBytes(card.path), before);
    // Asks for a regular file and not for mere existence, because SummaryIsADirectory puts a
    // directory at this very name.
    EXPECT_FALSE(fs::is_regular_file(run.dir / "summary.json"));
}

// Slips and mistakes in options, scenarios and images, then the three locks another run may hold.
// Cases that end with their reason expect status 2, a card at card.img and no setup.
INSTANTIATE_TEST_SUITE_P(
    BadUsage, SimRefuses,
    testing::Values(
        BadRun{"UnknownOption", {"--card", "CARD", "--frobnicate"}, nullptr, "--frobnicate"},
        BadRun{"UnknownBuild", {"--card", "CARD", "--build", "medium"}, nullptr, "--build"},
        BadRun{"NegativeDuration", {"--card", "CARD", "--duration", "-5"}, nullptr, "--duration"},
        BadRun{"TraceWindowBackwards",
               {"--card", "CARD", "--trace-from", "20", "--trace-to", "10"},
               nullptr,
               "--trace-to"},
        BadRun{"ScenarioMissing",
               {"--card", "CARD", "--scenario", "no-such.json"},
               nullptr,
               "cannot read the scenario"},
        BadRun{"ScenarioNotJson",
               {"--card", "CARD", "--scenario", "SCENARIO"},
               "{\"duration\": ",
               "not valid JSON"},
        BadRun{"UnknownTopKey",
               {"--card", "CARD", "--scenario", "SCENARIO"},
               R"({"pulsr": {}})",
               "'pulsr' is not a known key"},
        BadRun{"UnknownNestedKey",
               {"--card", "CARD", "--scenario", "SCENARIO"},
               R"({"pulser": {"size": [5]}})",
               "'pulser.size' is not a known key"},
        BadRun{"BadNextPacket",
               {"--card", "CARD", "--scenario", "SCENARIO"},
               R"({"radio": {"next_packet": "refuse-every-0"}})",
               "'radio.next_packet' must be"},
        BadRun{"BadOutcome",
               {"--card", "CARD", "--scenario", "SCENARIO"},
               R"({"pulser": {"outcome": ["ok", "late"]}})",
               "'pulser.outcome[1]' must be ok, timeout"},
        BadRun{"SizeOfNothing",
               {"--card", "CARD", "--scenario", "SCENARIO"},
               R"({"pulser": {"sizes": [100, -1]}})",
               "'pulser.sizes[1]' must be a whole number of bytes"},
        BadRun{"UnknownEvent",
               {"--card", "CARD", "--scenario", "SCENARIO"},
               R"({"events": [{"at": 5, "do": "radio-ready"}, {"at": 9, "do": "explode"}]})",
               "'events[1].do' must be"},
        BadRun{"HoldWithoutLength",
               {"--card", "CARD", "--scenario", "SCENARIO"},
               R"({"events": [{"at": 5, "do": "busy-line-high"}]})",
               "'events[0].for' is missing"},
        BadRun{"CountOnTheWrongEvent",
               {"--card", "CARD", "--scenario", "SCENARIO"},
               R"({"events": [{"at": 5, "do": "radio-ready", "count": 2}]})",
               "'events[0].count' does not apply to radio-ready"},
        BadRun{"EventInThePast",
               {"--card", "CARD", "--scenario", "SCENARIO"},
               R"({"events": [{"at": -1, "do": "power-cycle"}]})",
               "'events[0].at' must be 0 or more"},
        BadRun{
            "ScenarioCardTooSmall",
            {"--scenario", "SCENARIO"},
            R"({"card": {"format": "fat12", "size": 65536, "contents": [{"file": "BIG.DAT", "bytes": 100000}]}})",
            "cannot make the scenario's card: cannot write /BIG.DAT (FatFs result 7: the card is full)"},
        BadRun{"NoImage", {"--card", "no-such.img"}, nullptr, "no card image at no-such.img: no such file"},
        BadRun{"ImageIsADirectory",
               {"--card", "adir"},
               nullptr,
               "adir is a directory, not a card image",
               2,
               "card.img",
               [](const fs::path &scratch, const fs::path &, const fs::path &) {
                   // The name exists here, unlike in NoImage, so the message has to tell a
                   // directory from a missing file.
                   fs::create_directories(scratch / "adir");
               }},
        BadRun{"ImageOf4096ByteSectors",
               {"--card", "big-sectors.img"},
               nullptr,
               "big-sectors.img holds no FAT volume this card takes: its boot sector gives 4096-byte "
               "sectors; the card takes 512-byte sectors only",
               2,
               "card.img",
               [](const fs::path &scratch, const fs::path &, const fs::path &) {
                   // 32 MiB in 4096-byte sectors is 8192 sectors. The 8 MiB of the other cards
                   // would give only 2048, too few for the 4085 clusters a FAT16 volume needs at
                   // least.
                   CardImage::fat16(scratch / "big-sectors.img", 32_MiB)
                       .sectorsPerCluster(0)
                       .sectorSize(4096)
                       .build();
               }},
        BadRun{"TraceFromPastTheEnd",
               {"--card", "CARD", "--trace-from", "200", "--duration", "100"},
               nullptr,
               "--trace-from 200 lies at or past the end of the run (100 s): nothing would be traced"},
        BadRun{"DescriptionOfTwoLines",
               {"--card", "CARD", "--scenario", "SCENARIO"},
               R"({"description": "one\nand two"})",
               "'description' must be one line"},
        BadRun{"CardOfAnotherRun",
               {"--card", "CARD", "--duration", "5"},
               nullptr,
               "the card CARD_PATH is in use by another run (held by process PID); wait for it to end or "
               "give another --card",
               2,
               "card.img",
               [](const fs::path &, const fs::path &card, const fs::path &) { holdLock(card, false); }},
        BadRun{"OutputDirectoryOfAnotherRun",
               {"--card", "CARD", "--duration", "5", "--out", "d"},
               nullptr,
               "the output directory d is in use by another run (held by process PID); wait for it to end "
               "or give another --out",
               2,
               "card.img",
               [](const fs::path &scratch, const fs::path &, const fs::path &) {
                   fs::create_directories(scratch / "d");
                   // The lock is taken through the full path while the run is given just "d": both
                   // have to lead to the same lock file. The card itself stays free, so the
                   // message must be about the directory.
                   holdLock(board::hostfile::lockFileOf(scratch / "d"), true);
               }},
        BadRun{"NewCardOfAnotherRun",
               {"--duration", "5", "--out", "d"},
               nullptr,
               "the card d/card.img is in use by another run (held by process PID)",
               2,
               "d/card.img",
               [](const fs::path &, const fs::path &card, const fs::path &) { holdLock(card, false); }}),
    [](const auto &p) { return std::string(p.param.name); });

// The upper end is 2^64 - 1, the largest unsigned 64-bit number. The option and the scenario's key
// share this text, so both must refuse a seed in the same words.
constexpr const char *kSeedRange = "must be a whole number from 0 to 18446744073709551615";

// What a hostile user tries: numbers that are no numbers, seeds out of range in every form, a
// scenario that is not quite JSON or far too much of it, a card among the run's own files, an
// output directory the run cannot write.
INSTANTIATE_TEST_SUITE_P(
    Hostile, SimRefuses,
    testing::Values(
        BadRun{"DurationNaN",
               {"--card", "CARD", "--duration", "nan"},
               nullptr,
               "--duration must be a number of seconds, not \"nan\""},
        BadRun{"DurationInfinite",
               {"--card", "CARD", "--duration", "inf"},
               nullptr,
               "--duration must be a number"},
        BadRun{"DurationZero",
               {"--card", "CARD", "--duration", "0"},
               nullptr,
               "--duration must be more than 0 seconds (see --help)"},
        BadRun{"DurationPastAYear",
               {"--card", "CARD", "--duration", "31622401"},
               nullptr,
               "--duration must be at most 31622400 seconds"},
        BadRun{"DurationWithText",
               {"--card", "CARD", "--duration", "10s"},
               nullptr,
               "--duration must be a number"},
        BadRun{"TraceFromNaN",
               {"--card", "CARD", "--trace-from", "nan"},
               nullptr,
               "--trace-from must be a number"},
        BadRun{"TraceToNaN", {"--card", "CARD", "--trace-to", "nan"}, nullptr, "--trace-to must be a number"},
        BadRun{"TraceFromNegative",
               {"--card", "CARD", "--trace-from", "-1"},
               nullptr,
               "--trace-from must be 0 or more"},
        BadRun{"SeedNegative", {"--card", "CARD", "--seed", "-1"}, nullptr, kSeedRange},
        BadRun{"SeedTwoToThe64", {"--card", "CARD", "--seed", "18446744073709551616"}, nullptr, kSeedRange},
        BadRun{"SeedWithAnExponent", {"--card", "CARD", "--seed", "1e23"}, nullptr, kSeedRange},
        BadRun{"SeedWithAFraction", {"--card", "CARD", "--seed", "1.5"}, nullptr, kSeedRange},
        BadRun{"ScenarioSeedNegative",
               {"--card", "CARD", "--scenario", "SCENARIO"},
               R"({"seed": -1})",
               kSeedRange},
        BadRun{"ScenarioSeedTwoToThe64",
               {"--card", "CARD", "--scenario", "SCENARIO"},
               R"({"seed": 18446744073709551616})",
               kSeedRange},
        BadRun{"ScenarioSeedWithAnExponent",
               {"--card", "CARD", "--scenario", "SCENARIO"},
               R"({"seed": 1e23})",
               kSeedRange},
        BadRun{"KeyGivenTwice",
               {"--card", "CARD", "--scenario", "SCENARIO"},
               R"({"duration": 5, "duration": 6})",
               "'duration' is given twice"},
        BadRun{"NestedKeyGivenTwice",
               {"--card", "CARD", "--scenario", "SCENARIO"},
               R"({"events": [{"at": 5, "do": "radio-ready"}, {"at": 9, "do": "radio-ready", "at": 7}]})",
               "'events[1].at' is given twice"},
        BadRun{"TextAfterANulByte",
               {"--card", "CARD", "--scenario", "SCENARIO"},
               nullptr,
               "a NUL byte at byte 15",
               2,
               "card.img",
               [](const fs::path &, const fs::path &, const fs::path &scenario) {
                   // The first object is 15 characters long and fills bytes 0 to 14, which puts
                   // the NUL at byte 15, counted from zero. Each half is valid JSON alone: a
                   // reader that stopped at the NUL would accept the first and drop the seed
                   // unseen. The NUL is added as a character, since a literal would end at it.
                   std::ofstream(scenario, std::ios::binary)
                       << std::string("{\"duration\": 5}") + '\0' + "{\"seed\": 1}";
               }},
        BadRun{"ScenarioOverTheSizeLimit",
               {"--card", "CARD", "--scenario", "SCENARIO"},
               nullptr,
               "larger than 1048576 bytes",
               2,
               "card.img",
               [](const fs::path &, const fs::path &, const fs::path &scenario) {
                   // 14 characters, 1048576 spaces and the closing brace make 1048591 bytes, 15
                   // over the limit. Spaces are legal there, so size is the only ground for
                   // refusal.
                   std::ofstream(scenario) << "{\"duration\": 5" << std::string(1024 * 1024, ' ') << "}";
               }},
        BadRun{"ScenarioWithoutEnd",
               {"--card", "CARD", "--scenario", "/dev/zero"},
               nullptr,
               "larger than 1048576 bytes"},
        BadRun{"ScenarioNestedTooDeep",
               {"--card", "CARD", "--scenario", "SCENARIO"},
               nullptr,
               "nested deeper than 32 levels",
               2,
               "card.img",
               [](const fs::path &, const fs::path &, const fs::path &scenario) {
                   // 100000 bytes stay well below the size limit, so the depth must be what is
                   // refused, and before the reader gets to the end and finds the brackets
                   // unclosed.
                   std::ofstream(scenario) << std::string(100000, '[');
               }},
        BadRun{"ScenarioIsADirectory",
               {"--card", "CARD", "--scenario", "."},
               nullptr,
               "cannot read the scenario .: Is a directory"},
        BadRun{"CardIsAnOutput",
               {"--card", "CARD", "--out", "d"},
               nullptr,
               "one of the files the run writes",
               2,
               "d/console.log"},
        BadRun{"CardIsTheReport",
               {"--card", "CARD", "--out", "d", "--report"},
               nullptr,
               "one of the files the run writes",
               2,
               "d/report.html"},
        BadRun{"CardHardLinkedToAnOutput",
               {"--card", "CARD", "--out", "d"},
               nullptr,
               "one of the files the run writes",
               2,
               "card.img",
               [](const fs::path &scratch, const fs::path &card, const fs::path &) {
                   fs::create_directories(scratch / "d");
                   // A hard link gives one file two names. The paths differ, so comparing them
                   // would not show that the card is also `d/frames.jsonl`; the identity of the
                   // file does.
                   fs::create_hard_link(card, scratch / "d" / "frames.jsonl");
               }},
        BadRun{"CardLinkedToATracePart",
               {"--card", "CARD", "--out", "d"},
               nullptr,
               "one of the files the run writes",
               2,
               "card.img",
               [](const fs::path &scratch, const fs::path &card, const fs::path &) {
                   fs::create_directories(scratch / "d");
                   // The case asks for no trace, yet the name counts: a run clears trace parts
                   // left by an earlier one out of its output directory.
                   fs::create_hard_link(card, scratch / "d" / ".trace-2.vcd");
               }},
        BadRun{"CardInReceived",
               {"--card", "CARD", "--out", "d"},
               nullptr,
               "which the run empties first",
               2,
               "d/received/old.img"},
        BadRun{"OutIsAFile",
               {"--card", "CARD", "--out", "d"},
               nullptr,
               "cannot make the output directory d",
               1,
               "card.img",
               [](const fs::path &scratch, const fs::path &, const fs::path &) {
                   // An empty file takes the name, so no directory can be made there. The options
                   // are well formed; it is the output that fails, hence status 1.
                   std::ofstream(scratch / "d");
               }},
        BadRun{"SummaryIsADirectory",
               {"--card", "CARD", "--out", "d"},
               nullptr,
               "summary.json is a directory",
               1,
               "card.img",
               [](const fs::path &scratch, const fs::path &, const fs::path &) {
                   // The inner directory keeps summary.json from being empty, so a plain remove of
                   // that name cannot clear it away.
                   fs::create_directories(scratch / "d" / "summary.json" / "kept");
               }}),
    [](const auto &p) { return std::string(p.param.name); });

// An image of zeros: nothing on it that a FAT volume would have.
TEST(SimRefusesImage, OfZerosWithoutTouchingIt)
{
    ScratchDir scratch;
    const fs::path blank = scratch / "blank.img";
    // Written apart from the table above, whose cases each start from a valid FAT card; here the
    // card under test is itself the unusable image.
    std::ofstream(blank, std::ios::binary) << std::string(1024 * 1024, '\0');
    const auto run = runSim({"--card", blank.string()}, scratch.path());
    EXPECT_EQ(run.status, 2);
    EXPECT_THAT(run.err, HasSubstr("holds no FAT volume"));
    // Compares length as well as content, so an image that was formatted, extended or cut short
    // would fail.
    EXPECT_EQ(readBytes(blank), std::vector<std::uint8_t>(1024 * 1024, 0));
}

// Help is an answer and not a refusal: it needs no card or scenario, goes to stdout and ends with
// 0.
TEST(SimHelp, ListsEveryOptionAndExitsZero)
{
    ScratchDir scratch;
    const auto run = runSim({"--help"}, scratch.path());
    EXPECT_EQ(run.status, 0);
    // The list is kept by hand, so an option added to the program is checked here only once it is
    // named.
    for (const char *option : {"--build", "--card", "--out", "--duration", "--scenario", "--seed", "--trace",
                               "--json", "--help"}) {
        // EXPECT and not ASSERT, so one run reports all the options missing from the text.
        EXPECT_THAT(run.out, HasSubstr(option));
    }
}

}  // namespace
