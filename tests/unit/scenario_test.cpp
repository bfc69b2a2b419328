// The scenario language's keys for per-shot plans, the card and the explorer's window: what the
// reader makes of them, the one line it refuses each bad value with, and the card made from a
// description as mtools and fsck.fat read it.
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "board/devices/sdcard.hpp"
#include "board/fat/volume.hpp"
#include "world/card_image.hpp"
#include "world/card.hpp"
#include "world/scenario.hpp"

namespace {

using namespace shotlink::test;
using testing::HasSubstr;
using world::CardEntry;
using world::CardFormat;
using world::Scenario;
using world::ShotOutcome;

// Parses a scenario given as text, with "s.json" as the source name. ScenarioRefuses relies on
// that name, since it expects a refusal to open with "s.json: '".
Scenario parse(const std::string &text)
{
    return world::parseScenario(text, "s.json");
}

// One scenario and the check run on what it parses to. The name becomes the suffix of the gtest
// test name, so it must be unique in the table and made of letters, digits and underscores.
struct Read {
    const char *name;
    const char *json;
    std::function<void(const Scenario &)> check;
};

// gtest finds this by argument-dependent lookup and prints the case's name in place of the
// struct's raw bytes.
void PrintTo(const Read &r, std::ostream *out)
{
    *out << r.name;
}

class ScenarioReads : public testing::TestWithParam<Read> {};

TEST_P(ScenarioReads, WhatTheKeysSay)
{
    const Scenario s = parse(GetParam().json);
    // An ASSERT that fails inside check returns from that lambda alone, so the round trip below
    // still runs and can report its own failure.
    GetParam().check(s);
    // What it prints reads back as the same scenario.
    const auto printed = s.toJson();
    // The round trip is compared as JSON, not as Scenario objects. A key that is parsed but not
    // printed escapes this comparison, which is why each case's check looks at the fields
    // directly.
    EXPECT_EQ(parse(printed.dump()).toJson(), printed);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, ScenarioReads,
    testing::Values(
        Read{"ShotsOverTheLists",
             R"({"pulser": {"duration": 3, "sizes": [300, 400], "outcome": "no-file",
                 "shots": [{"shot": 3, "duration": 0.5}, {"shot": 1, "duration": 7.97, "outcome": "ok", "bytes": 9}]}})",
             [](const Scenario &s) {
                 // ASSERT rather than EXPECT, because the next line indexes the list and must not
                 // run on an empty one.
                 ASSERT_EQ(s.pulser.shots.size(), 2u);
                 EXPECT_EQ(s.pulser.shots[0].shot, 1u);  // in shot order
                 EXPECT_EQ(s.pulser.durationOf(1), 7.97);
                 // Shot 2 has no entry of its own. The pulser-wide duration of 3 is not filled in
                 // here: an empty optional tells the caller that the shot has no duration planned
                 // for it.
                 EXPECT_EQ(s.pulser.durationOf(2), std::nullopt);
                 EXPECT_EQ(s.pulser.durationOf(3), 0.5);
                 EXPECT_EQ(s.pulser.outcomeOf(1), ShotOutcome::ok);
                 // Shot 3 has an entry, but one without an outcome, so it falls back to the
                 // pulser's "no-file". An entry overrides just the keys it gives.
                 EXPECT_EQ(s.pulser.outcomeOf(3), ShotOutcome::noFile);
                 EXPECT_EQ(s.pulser.sizeOf(1, 1), 9u);
                 // Without "bytes" the size comes from the list by shot number, starting over at
                 // its end: shot 2 takes the second of [300, 400], which is 400, and shot 3 is
                 // back at the first, 300. Shot 1's own 9 bytes above win over the list.
                 EXPECT_EQ(s.pulser.sizeOf(2, 1), 400u);
                 EXPECT_EQ(s.pulser.sizeOf(3, 1), 300u);
             }},
        Read{"NoCardKeyIsTheDefaultCardAndPrintsNone", R"({"duration": 5})",
             [](const Scenario &s) {
                 EXPECT_EQ(s.card.format, CardFormat::fat16);
                 EXPECT_EQ(s.card.size, 32u << 20);
                 ASSERT_EQ(s.card.contents.size(), 1u);
                 EXPECT_EQ(s.card.contents[0].path, "LOG");
                 // Defaults that the scenario did not spell out stay out of the printed form,
                 // although s.card itself is filled in.
                 EXPECT_FALSE(s.toJson().contains("card"));
                 EXPECT_FALSE(s.toJson().contains("explore"));
                 EXPECT_FALSE(s.explore);
             }},
        Read{
            "Fat12CardOfAMegabyteUnlessSized",
            R"({"card": {"format": "fat12", "contents": [{"dir": "LOG"}, {"file": "LOG/SHOT0001.DAT", "bytes": 300},
                 {"file": "NOTE.TXT", "text": "hi", "read_only": true},
                 {"file": "SHLOG.TXT", "shot_log": ["0:/LOG/SHOT0001.DAT"]}]}})",
            [](const Scenario &s) {
                EXPECT_EQ(s.card.format, CardFormat::fat12);
                // The default size depends on the format: 1 MiB (1048576 bytes) for fat12 here,
                // against 32 MiB for the fat16 card of the case above.
                EXPECT_EQ(s.card.size, 1u << 20);
                // Entries keep the order of the description, so the indexes below follow the JSON:
                // 0 is LOG, 1 the pattern file, 2 the note and 3 the shot log.
                ASSERT_EQ(s.card.contents.size(), 4u);
                EXPECT_EQ(s.card.contents[1].kind, CardEntry::Kind::bytes);
                EXPECT_EQ(s.card.contents[1].bytes, 300u);
                EXPECT_EQ(s.card.contents[2].text, "hi");
                EXPECT_TRUE(s.card.contents[2].readOnly);
                EXPECT_EQ(s.card.contents[3].rows, std::vector<std::string>{"0:/LOG/SHOT0001.DAT"});
            }},
        Read{"EmptyCardHoldsNothing", R"({"card": {"size": 8388608, "contents": []}})",
             [](const Scenario &s) {
                 EXPECT_EQ(s.card.size, 8u << 20);
                 // An explicit empty list means an empty card. It is not replaced by the LOG
                 // directory that a scenario without a card key gets.
                 EXPECT_TRUE(s.card.contents.empty());
             }},
        Read{
            "ExploreWindowAndModes",
            R"({"duration": 20, "description": "a shot", "explore": {"from": 13, "to": 14, "modes": ["single", "cuts"]}})",
            [](const Scenario &s) {
                EXPECT_EQ(s.description, "a shot");
                ASSERT_TRUE(s.explore);
                EXPECT_EQ(s.explore->from, 13);
                EXPECT_EQ(s.explore->to, 14);
                EXPECT_TRUE(s.explore->allows("cuts"));
                // Once modes are listed, a mode left out of the list is not allowed.
                EXPECT_FALSE(s.explore->allows("pairs"));
            }},
        Read{"ExploreWindowDefaultsToTheWholeRunAndEveryMode", R"({"duration": 20, "explore": {}})",
             [](const Scenario &s) {
                 ASSERT_TRUE(s.explore);
                 EXPECT_EQ(s.explore->from, 0);
                 // The window's end is taken from the scenario's duration, 20 here, when "to" is
                 // not given.
                 EXPECT_EQ(s.explore->to, 20);
                 EXPECT_TRUE(s.explore->allows("random"));
             }}),
    [](const auto &p) { return std::string(p.param.name); });

// A scenario that must not parse, with a piece of the message expected for it. The reason may
// start in the middle of the message, as CardFat16TooSmall's does, because it is matched as a
// substring.
struct Refusal {
    const char *name;
    const char *json;
    const char *reason;
};

void PrintTo(const Refusal &r, std::ostream *out)
{
    *out << r.name;
}

class ScenarioRefuses : public testing::TestWithParam<Refusal> {};

TEST_P(ScenarioRefuses, WithOneLineNamingTheKey)
{
    try {
        parse(GetParam().json);
        // Reached when parse returns normally. FAIL records the failure and returns from the test.
        // An exception of another type than ScenarioError is not caught here, and gtest reports it
        // as a failure.
        FAIL() << "read without complaint";
    } catch (const world::ScenarioError &e) {
        const std::string what = e.what();
        EXPECT_THAT(what, HasSubstr(GetParam().reason));
        // Checked apart from the reason because some reasons leave the key out: the message must
        // open with the source name and then a quoted key.
        EXPECT_THAT(what, testing::StartsWith("s.json: '"));
        EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    }
}

// Several values sit just past a limit. 8388609 is 16384 sectors of 512 bytes and one byte more;
// 16777217 is one byte over 16 MiB; "0:/LOG/SHOT00001.DAT" has 20 characters where 19 are allowed.
// Others pin which complaint comes first: ExploreFromAtTheEnd has both ends out of range (20 and
// 21 in a run of 20 seconds) and must be refused for "from".
INSTANTIATE_TEST_SUITE_P(
    BadValues, ScenarioRefuses,
    testing::Values(
        Refusal{"ShotsNotAList", R"({"pulser": {"shots": {"shot": 1}}})", "'pulser.shots' must be a list"},
        Refusal{"ShotWithoutNumber", R"({"pulser": {"shots": [{"duration": 1}]}})",
                "'pulser.shots[0].shot' is missing"},
        Refusal{"ShotZero", R"({"pulser": {"shots": [{"shot": 0}]}})",
                "'pulser.shots[0].shot' must be a whole number"},
        Refusal{"ShotTwice", R"({"pulser": {"shots": [{"shot": 2}, {"shot": 2, "duration": 1}]}})",
                "'pulser.shots[1].shot' lists shot 2 a second time"},
        Refusal{"ShotUnknownKey", R"({"pulser": {"shots": [{"shot": 1, "late": true}]}})",
                "'pulser.shots[0].late' is not a known key"},
        Refusal{"ShotOfNoBytes", R"({"pulser": {"shots": [{"shot": 1, "bytes": 0}]}})",
                "'pulser.shots[0].bytes' must be a whole number of bytes from 1"},
        Refusal{"ShotOfNoTime", R"({"pulser": {"shots": [{"shot": 1, "duration": 0}]}})",
                "'pulser.shots[0].duration' must be more than 0 seconds"},
        Refusal{"ShotBadOutcome", R"({"pulser": {"shots": [{"shot": 1, "outcome": "late"}]}})",
                "'pulser.shots[0].outcome' must be ok, timeout"},
        Refusal{"CardNotAnObject", R"({"card": "fat16"})", "'card' must be an object"},
        Refusal{"CardFat32", R"({"card": {"format": "fat32"}})", "'card.format' must be fat12 or fat16"},
        Refusal{"CardPartSector", R"({"card": {"size": 8388609}})", "'card.size' must be whole sectors"},
        Refusal{"CardFat12TooLarge", R"({"card": {"format": "fat12", "size": 67108864}})",
                "'card.size' must be whole sectors of 512 bytes, 64 KiB to 32 MiB for fat12"},
        Refusal{"CardFat16TooSmall", R"({"card": {"size": 1048576}})", "4200 KiB to 2 GiB for fat16"},
        Refusal{"ContentsNotAList", R"({"card": {"contents": {"dir": "LOG"}}})",
                "'card.contents' must be a list"},
        Refusal{"EntryBothDirAndFile", R"({"card": {"contents": [{"dir": "A", "file": "B"}]}})",
                "'card.contents[0]' must name either a \"dir\" or a \"file\""},
        Refusal{"FileWithoutContents", R"({"card": {"contents": [{"file": "A.TXT"}]}})",
                "'card.contents[0]' must give the file's contents"},
        Refusal{"FileOfTwoContents",
                R"({"card": {"contents": [{"file": "A.TXT", "text": "x", "bytes": 4}]}})",
                "'card.contents[0]' must give the file's contents"},
        Refusal{"DirWithBytes", R"({"card": {"contents": [{"dir": "LOG", "bytes": 4}]}})",
                "'card.contents[0].bytes' does not apply to a directory"},
        Refusal{"LongName", R"({"card": {"contents": [{"file": "SHOTFILE01.DAT", "bytes": 4}]}})",
                "'card.contents[0].file' must be a path of 8.3 names"},
        Refusal{"PathFromSlash", R"({"card": {"contents": [{"dir": "/LOG"}]}})",
                "'card.contents[0].dir' must be a path of 8.3 names"},
        Refusal{"NameWithSpace", R"({"card": {"contents": [{"file": "A B.TXT", "text": ""}]}})",
                "'card.contents[0].file' must be a path of 8.3 names"},
        Refusal{"ParentNotMade", R"({"card": {"contents": [{"file": "LOG/A.DAT", "bytes": 4}]}})",
                "'card.contents[0].file' lies in LOG, which no earlier"},
        Refusal{"ParentIsAFile",
                R"({"card": {"contents": [{"file": "LOG", "text": ""}, {"file": "LOG/A.DAT", "bytes": 4}]}})",
                "'card.contents[1].file' lies in LOG"},
        Refusal{"SameNameTwiceInAnyCase", R"({"card": {"contents": [{"dir": "LOG"}, {"dir": "log"}]}})",
                "'card.contents[1].dir' names log a second time"},
        Refusal{"FileTooLarge", R"({"card": {"contents": [{"file": "A.DAT", "bytes": 16777217}]}})",
                "'card.contents[0].bytes' must be a whole number of bytes from 0 to 16777216"},
        Refusal{"TextNotAString", R"({"card": {"contents": [{"file": "A.TXT", "text": 5}]}})",
                "'card.contents[0].text' must be a string"},
        Refusal{"ShotLogRowTooLong",
                R"({"card": {"contents": [{"file": "SHLOG.TXT", "shot_log": ["0:/LOG/SHOT00001.DAT"]}]}})",
                "'card.contents[0].shot_log[0]' must be a path of 1 to 19 printable characters"},
        Refusal{"ShotLogNotAList", R"({"card": {"contents": [{"file": "SHLOG.TXT", "shot_log": "0:/A"}]}})",
                "'card.contents[0].shot_log' must be a list"},
        Refusal{"ReadOnlyNotAFlag",
                R"({"card": {"contents": [{"file": "A.TXT", "text": "", "read_only": 1}]}})",
                "'card.contents[0].read_only' must be true or false"},
        Refusal{"ExploreBackwards", R"({"duration": 20, "explore": {"from": 14, "to": 13}})",
                "'explore.to' must come after explore.from"},
        Refusal{"ExplorePastTheRun", R"({"duration": 20, "explore": {"to": 21}})",
                "'explore.to' must be at most the duration, 20 seconds"},
        Refusal{"ExploreFromPastTheRun", R"({"duration": 100, "explore": {"from": 150}})",
                "'explore.from' must be less than the duration, 100 seconds"},
        Refusal{"ExploreFromAtTheEnd", R"({"duration": 20, "explore": {"from": 20, "to": 21}})",
                "'explore.from' must be less than the duration, 20 seconds"},
        Refusal{"ExploreNoModes", R"({"explore": {"modes": []}})",
                "'explore.modes' must list at least one of reference, single, pairs, random or cuts"},
        Refusal{"ExploreUnknownMode", R"({"explore": {"modes": ["single", "all"]}})",
                "'explore.modes[1]' must be reference, single, pairs, random or cuts"},
        Refusal{"DescriptionNotAString", R"({"description": ["a"]})", "'description' must be a string"},
        Refusal{"DescriptionOfTwoLines", R"({"description": "a shot\nand another"})",
                "'description' must be one line"},
        Refusal{"DescriptionWithAnEscape", R"({"description": "a \u001b[2J shot"})",
                "'description' must hold no control characters"}),
    [](const auto &p) { return std::string(p.param.name); });

// The attribute byte of a root directory entry ("NAME    EXT", 11 bytes), read from the image.
int rootAttributes(const CardFile &card, const std::string &name83)
{
    // The position and length of the root directory come from the card's own layout, so the same
    // code serves both formats and any card size.
    const FatLayout layout = fatLayout(card);
    std::ifstream in(card.path, std::ios::binary);
    std::vector<char> root(layout.rootEntries * 32);
    // rootStart counts sectors, hence the factor of 512. The cast comes before the multiplication
    // so that the product is computed in the stream's offset type.
    in.seekg(static_cast<std::streamoff>(layout.rootStart()) * 512);
    in.read(root.data(), static_cast<std::streamsize>(root.size()));
    // A directory entry is 32 bytes: the space-padded 8.3 name in bytes 0 to 10, without a dot,
    // and the attributes in byte 11.
    for (std::size_t at = 0; at < root.size(); at += 32) {
        if (std::string(root.data() + at, 11) == name83) {
            // Going through unsigned char keeps the result within 0 to 255, so that an attribute
            // byte with its top bit set cannot come out negative and be taken for the -1 of a name
            // not found.
            return static_cast<unsigned char>(root[at + 11]);
        }
    }
    return -1;
}

// A card made from a description holds what it says, in directory order, and fsck.fat finds
// nothing wrong with it, in both formats.
TEST(ScenarioCard, HoldsWhatItsDescriptionSays)
{
    for (const char *format : {"fat12", "fat16"}) {
        SCOPED_TRACE(format);
        ScratchDir scratch;
        // No size is given, so each format is tried at its default size. Directories come before
        // what lies in them, because the parser refuses an entry whose parent no earlier entry
        // made.
        const Scenario s = parse(std::string(R"({"card": {"format": ")") + format + R"(", "contents": [
            {"dir": "LOG"}, {"file": "LOG/SHOT0001.DAT", "bytes": 5000}, {"file": "LOG/EMPTY.DAT", "bytes": 0},
            {"dir": "LOG/OLD"}, {"file": "NOTE.TXT", "text": "left by hand"},
            {"file": "SHLOG.TXT", "shot_log": ["0:/LOG/SHOT0000.DAT", "0:/LOG/SHOT0001.DAT"], "read_only": true}]}})");
        const CardFile card{scratch / "card.img"};
        world::makeCard(s.card, card.path);

        const auto report = fsck(card);
        EXPECT_TRUE(report.clean) << report.output;
        // The image file is as long as the card it stands for, not just as long as its contents
        // need.
        EXPECT_EQ(std::filesystem::file_size(card.path), s.card.size);
        EXPECT_EQ(mdir(card), (std::vector<std::string>{"LOG", "NOTE.TXT", "SHLOG.TXT"}));
        // OLD shows here and not in the root listing, and EMPTY.DAT has a directory entry even
        // though it holds no bytes.
        EXPECT_EQ(mdir(card, "LOG"), (std::vector<std::string>{"SHOT0001.DAT", "EMPTY.DAT", "OLD"}));
        // The filler of a "bytes" file is a pattern made from its path and length, so the expected
        // bytes can be computed again here from the same two values.
        EXPECT_EQ(mtype(card, "LOG/SHOT0001.DAT"), patternBytes("LOG/SHOT0001.DAT", 5000));
        EXPECT_TRUE(mtype(card, "LOG/EMPTY.DAT").empty());
        // The text is stored as it stands: 12 bytes, with no line end or terminating zero added.
        EXPECT_EQ(mtype(card, "NOTE.TXT"),
                  std::vector<std::uint8_t>({'l', 'e', 'f', 't', ' ', 'b', 'y', ' ', 'h', 'a', 'n', 'd'}));
        // This shows that the rows reach the card unchanged. The layout of the rows themselves is
        // pinned by ShotLogRowsAreTheFirmwaresLayout.
        EXPECT_EQ(mtype(card, "SHLOG.TXT"),
                  world::shotLogBytes({"0:/LOG/SHOT0000.DAT", "0:/LOG/SHOT0001.DAT"}));
        // The name is given as the directory stores it: SHLOG, three spaces of padding, then TXT,
        // 11 bytes in all. Masking with AM_RDO leaves the other attribute bits out of the
        // comparison.
        EXPECT_EQ(rootAttributes(card, "SHLOG   TXT") & AM_RDO, AM_RDO);
        EXPECT_EQ(rootAttributes(card, "NOTE    TXT") & AM_RDO, 0);
    }
}

// Every size a fat16 card may have makes a sound FAT16 volume: the smallest, the largest with
// 32 KiB clusters, the first beyond them (64 KiB clusters, where 32 KiB ones would be more than
// FAT16 has), 2 GiB less 64 KiB and 2 GiB. fsck.fat and mtools read it, and so does the
// volume the firmware's card driver mounts.
TEST(ScenarioCard, EveryFat16SizeIsASoundVolume)
{
    // In sectors: 8400 is 4200 KiB, the least the parser accepts for fat16, and 4194304 is 2 GiB.
    // 4194144 and 4194145 differ by one sector and so straddle the change of cluster size. The
    // type must be 64 bits wide, since 4194304 * 512 is 2147483648, one more than a 32-bit int
    // holds.
    for (const std::uint64_t sectors : {8400ull, 4194144ull, 4194145ull, 4194176ull, 4194304ull}) {
        SCOPED_TRACE(sectors);
        ScratchDir scratch;
        // 70000 bytes is more than the largest cluster, 65536, so the file takes at least two
        // clusters on each of these cards, and reading it back has to follow a cluster chain.
        const Scenario s = parse(R"({"card": {"size": )" + std::to_string(sectors * 512) + R"(, "contents": [
            {"dir": "LOG"}, {"file": "LOG/SHOT0001.DAT", "bytes": 70000}]}})");
        const CardFile card{scratch / "card.img"};
        // ASSERT, because the checks below have no card to read if making it failed.
        ASSERT_NO_THROW(world::makeCard(s.card, card.path));
        const auto report = fsck(card);
        EXPECT_TRUE(report.clean) << report.output;
        EXPECT_EQ(mdir(card, "LOG"), (std::vector<std::string>{"SHOT0001.DAT"}));
        EXPECT_EQ(mtype(card, "LOG/SHOT0001.DAT"), patternBytes("LOG/SHOT0001.DAT", 70000));
        // Declared before the volume that is built on it, so it is destroyed after the volume.
        board::devices::SdCard sd(card.path);
        board::fat::Volume volume(sd.direct());
        EXPECT_EQ(volume.read("LOG/SHOT0001.DAT").value, patternBytes("LOG/SHOT0001.DAT", 70000));
    }
}

// A shot log row as the firmware writes it: CR LF, the 20-byte path field, TAB, the time, LF.
TEST(ScenarioCard, ShotLogRowsAreTheFirmwaresLayout)
{
    const std::string header = "Sr.No.\t\t\tShot File Name\t\tTime Taken (GMT)\t\n";
    // The path has 14 characters, so six zero bytes fill the field to 20. They are added as a
    // counted string because a zero inside a literal would end it early. The row comes to 2 + 20 +
    // 1 + 24 + 1 = 48 bytes.
    const std::string row =
        std::string("\r\n0:/LOG/SH1.DAT") + std::string(6, '\0') + "\tThu Dec 21 17:00:13 2017\n";
    // Checks the expected row against the constant first, so that a miscounted row in this test is
    // told apart from a wrong layout in shotLogBytes.
    ASSERT_EQ(row.size(), world::kShotLogRow);
    const auto log = world::shotLogBytes({"0:/LOG/SH1.DAT"});
    // Built from iterators, so the zero bytes of the padding stay in the string and are compared
    // too.
    EXPECT_EQ(std::string(log.begin(), log.end()), header + row);
}

// A card whose files do not fit fails with the entry that did not.
TEST(ScenarioCard, TooSmallForItsFilesSaysWhichAndWhy)
{
    ScratchDir scratch;
    // The size is the smallest that fat12 allows, 64 KiB, and the file alone is larger than the
    // whole card. The parser accepts this, as each value is within its own limits, so the failure
    // comes from makeCard.
    const Scenario s = parse(R"({"card": {"format": "fat12", "size": 65536, "contents": [
        {"dir": "LOG"}, {"file": "LOG/BIG.DAT", "bytes": 100000}]}})");
    try {
        world::makeCard(s.card, scratch / "card.img");
        FAIL() << "made a card too small for its files";
    } catch (const world::CardContentsError &e) {
        // The error names the file by its path from the card's root, with a leading slash that the
        // description does not have.
        EXPECT_THAT(e.what(), HasSubstr("/LOG/BIG.DAT"));
        EXPECT_THAT(e.what(), HasSubstr("the card is full"));
    }
}

}  // namespace
