// The result codes the firmware sees, as FatFs documents them: one table per situation.
#include <functional>
#include <string>

#include <ff.h>
#include <gtest/gtest.h>

#include "board/devices/sdcard.hpp"
#include "board/fat/drive.hpp"
#include "world/card_image.hpp"

namespace {

using namespace shotlink::test;
using board::devices::SdCard;

// Pins down the FRESULT that f_ calls give for paths, open modes, card states and objects. The
// helpers open and close in one go, so a situation comes down to a single code, which a Case holds
// beside the expected one and check compares in table order. Cases of one table share a card, so
// what one creates or deletes is there for the next. ResultCodes attaches its card as drive 0 for
// each test; the card-state test swaps in a new card per state, and the object test goes step by
// step, as its results depend on earlier calls.
FRESULT openAndClose(const char *path, BYTE mode)
{
    FIL f{};
    const FRESULT rc = f_open(&f, path, mode);
    if (rc == FR_OK) {
        EXPECT_EQ(f_close(&f), FR_OK) << path;
    }
    return rc;
}

FRESULT openDir(const char *path)
{
    DIR d{};
    const FRESULT rc = f_opendir(&d, path);
    if (rc == FR_OK) {
        EXPECT_EQ(f_closedir(&d), FR_OK) << path;
    }
    return rc;
}

FRESULT statOf(const char *path)
{
    FILINFO fno{};
    return f_stat(path, &fno);
}

// A card with a few files in the slot, attached as drive 0.
class ResultCodes : public ::testing::Test {
protected:
    // The constructor's body runs after the members are built and the destructor's before they are
    // destroyed, so sd exists for as long as the fixture has it attached.
    ResultCodes() { board::fat::attachDrive(0, sd); }
    ~ResultCodes() override { board::fat::detachDrive(0); }

    // The order of these members counts: card is built inside scratch, and sd opens card's path.
    ScratchDir scratch;
    CardFile card = CardImage::fat16(scratch / "card.img", 4_MiB)
                        .dir("LOG")
                        .file("LOG/A.DAT", 1000)
                        .dir("LOG/SUB")
                        .text("RO.TXT", "read only")
                        .readOnly("RO.TXT")
                        .dir("EMPTY")
                        .build();
    SdCard sd{card.path};
};

struct Case {
    const char *what;
    // Held as a function so that it runs inside check, after the card has been brought into its
    // state, and not when the table is built.
    std::function<FRESULT()> call;
    FRESULT expected;
};

void check(std::initializer_list<Case> cases)
{
    for (const Case &c : cases) {
        EXPECT_EQ(c.call(), c.expected) << c.what;
    }
}

TEST_F(ResultCodes, OfPathsAndNames)
{
    // Names are held to 8.3, so 9 letters or a 4-letter extension are refused as names rather than
    // reported missing. A path is resolved one part at a time, and the first part that fails sets
    // the code: A+B/C stops at the bad name, NODIR/A+B at the missing directory before the second
    // part is looked at.
    check({
        {"drive prefix", [] { return statOf("0:LOG/A.DAT"); }, FR_OK},
        {"leading slash", [] { return statOf("/LOG/A.DAT"); }, FR_OK},
        {"both", [] { return statOf("0:/LOG/A.DAT"); }, FR_OK},
        {"any case", [] { return statOf("log/a.Dat"); }, FR_OK},
        {"backslashes", [] { return statOf("\\LOG\\A.DAT"); }, FR_OK},
        {"doubled and trailing separators", [] { return statOf("LOG//A.DAT/"); }, FR_OK},
        {"missing file", [] { return openAndClose("0:LOG/NOPE.DAT", FA_READ); }, FR_NO_FILE},
        {"missing directory", [] { return openAndClose("0:NODIR/A.DAT", FA_READ); }, FR_NO_PATH},
        {"file used as a directory", [] { return statOf("LOG/A.DAT/B"); }, FR_NO_PATH},
        {"create in a missing directory",
         [] { return openAndClose("NODIR/A.DAT", FA_WRITE | FA_CREATE_ALWAYS); }, FR_NO_PATH},
        {"name of 9", [] { return statOf("ABCDEFGHI.TXT"); }, FR_INVALID_NAME},
        {"extension of 4", [] { return statOf("LOG/A.DATA"); }, FR_INVALID_NAME},
        {"two dots", [] { return statOf("A.B.C"); }, FR_INVALID_NAME},
        {"empty base", [] { return statOf(".DAT"); }, FR_INVALID_NAME},
        {"dot entry", [] { return statOf("LOG/.."); }, FR_INVALID_NAME},
        {"space", [] { return statOf("A B.TXT"); }, FR_INVALID_NAME},
        {"wildcard", [] { return statOf("A*.TXT"); }, FR_INVALID_NAME},
        {"bad name before a missing directory", [] { return statOf("A+B/C"); }, FR_INVALID_NAME},
        {"missing directory before a bad name", [] { return statOf("NODIR/A+B"); }, FR_NO_PATH},
        {"the root itself", [] { return openAndClose("0:/", FA_READ); }, FR_INVALID_NAME},
        {"drive 1", [] { return statOf("1:LOG"); }, FR_INVALID_DRIVE},
        {"drive that is no number", [] { return openDir("SD:/LOG"); }, FR_INVALID_DRIVE},
        {"null path", [] { return statOf(nullptr); }, FR_INVALID_DRIVE},
    });
}

TEST_F(ResultCodes, OfOpenModesAndDirectoryCalls)
{
    // The order matters: the open-always case creates NEW.TXT, which the next one opens, and EMPTY
    // is gone after its unlink. LOG can't be unlinked because A.DAT and SUB are in it. The wrong
    // kind of entry gives a code that depends on the call: a directory opened as a file is
    // FR_NO_FILE, a file opened as a directory FR_NO_PATH.
    check({
        {"existing, create new", [] { return openAndClose("LOG/A.DAT", FA_WRITE | FA_CREATE_NEW); },
         FR_EXIST},
        {"directory opened as a file", [] { return openAndClose("LOG", FA_READ); }, FR_NO_FILE},
        {"directory replaced by a file", [] { return openAndClose("LOG", FA_WRITE | FA_CREATE_ALWAYS); },
         FR_DENIED},
        {"read-only file for reading", [] { return openAndClose("RO.TXT", FA_READ); }, FR_OK},
        {"read-only file for writing", [] { return openAndClose("RO.TXT", FA_WRITE); }, FR_DENIED},
        {"read-only file replaced", [] { return openAndClose("RO.TXT", FA_WRITE | FA_CREATE_ALWAYS); },
         FR_DENIED},
        {"open always, missing", [] { return openAndClose("NEW.TXT", FA_WRITE | FA_OPEN_ALWAYS); }, FR_OK},
        {"open existing, now there", [] { return openAndClose("NEW.TXT", FA_READ); }, FR_OK},
        {"root listed", [] { return openDir("0:"); }, FR_OK},
        {"missing directory listed", [] { return openDir("/NOPE"); }, FR_NO_PATH},
        {"file listed", [] { return openDir("/LOG/A.DAT"); }, FR_NO_PATH},
        {"mkdir over a directory", [] { return f_mkdir("LOG"); }, FR_EXIST},
        {"mkdir over a file", [] { return f_mkdir("LOG/A.DAT"); }, FR_EXIST},
        {"mkdir in a missing directory", [] { return f_mkdir("NOPE/SUB"); }, FR_NO_PATH},
        {"unlink a missing file", [] { return f_unlink("LOG/NOPE.DAT"); }, FR_NO_FILE},
        {"unlink a directory with entries", [] { return f_unlink("LOG"); }, FR_DENIED},
        {"unlink a read-only file", [] { return f_unlink("RO.TXT"); }, FR_DENIED},
        {"unlink an empty directory", [] { return f_unlink("EMPTY"); }, FR_OK},
        {"unlink the root", [] { return f_unlink("/"); }, FR_INVALID_NAME},
        {"stat a missing file", [] { return statOf("NOPE"); }, FR_NO_FILE},
        {"stat without a FILINFO", [] { return f_stat("LOG", nullptr); }, FR_OK},
    });
}

TEST_F(ResultCodes, OfTheCardAndTheDrive)
{
    struct StateCase {
        const char *what;
        std::function<void(SdCard &)> arrange;
        // The list only points at its cases. Their array lives as long as the states array it
        // initialises, so a StateCase mustn't be kept beyond that.
        std::initializer_list<Case> calls;
    };
    const auto readOpen = [] { return openAndClose("LOG/A.DAT", FA_READ); };
    const auto create = [] { return openAndClose("LOG/B.DAT", FA_WRITE | FA_CREATE_ALWAYS); };
    // In the fault ranges 1u << 20 is 1048576 sectors, far beyond the 2048 sectors of 512 bytes in
    // the 1 MiB image, so the failures reach to the end of the card. FA_OPEN_ALWAYS is refused
    // under write protection even when the file exists and only FA_READ is asked for.
    const StateCase states[] = {
        {"no card",
         [](SdCard &c) { c.remove(); },
         {{"read", readOpen, FR_NOT_READY},
          {"list", [] { return openDir("/"); }, FR_NOT_READY},
          {"mkdir", [] { return f_mkdir("X"); }, FR_NOT_READY}}},
        {"write-protected",
         [](SdCard &c) { c.setWriteProtected(true); },
         {{"read", readOpen, FR_OK},
          {"create", create, FR_WRITE_PROTECTED},
          {"write existing", [] { return openAndClose("LOG/A.DAT", FA_WRITE); }, FR_WRITE_PROTECTED},
          {"open always, read only", [] { return openAndClose("LOG/A.DAT", FA_READ | FA_OPEN_ALWAYS); },
           FR_WRITE_PROTECTED},
          {"mkdir", [] { return f_mkdir("X"); }, FR_WRITE_PROTECTED},
          {"unlink", [] { return f_unlink("LOG/A.DAT"); }, FR_WRITE_PROTECTED}}},
        {"boot sector unreadable", [](SdCard &c) { c.failReads(0); }, {{"read", readOpen, FR_DISK_ERR}}},
        {"everything past the boot sector unreadable",
         [](SdCard &c) { c.failReads(1, 1u << 20); },
         {{"read", readOpen, FR_DISK_ERR}, {"list", [] { return openDir("LOG"); }, FR_DISK_ERR}}},
        {"writes fail",
         [](SdCard &c) { c.failWrites(0, 1u << 20); },
         {{"read", readOpen, FR_OK}, {"create", create, FR_DISK_ERR}}},
        {"no file system",
         [](SdCard &c) {
             std::array<std::uint8_t, board::fat::kSectorSize> zeros{};
             // Clearing sector 0 takes away the boot signature a mount looks for. The assertion
             // leaves only this lambda, so the state's cases would still run after a failure.
             ASSERT_EQ(c.direct().write(0, zeros), board::fat::DiskResult::ok);
         },
         {{"read", readOpen, FR_NO_FILESYSTEM}, {"list", [] { return openDir("/"); }, FR_NO_FILESYSTEM}}},
        {"nothing attached",
         [](SdCard &) { board::fat::detachDrive(0); },
         {{"read", readOpen, FR_NOT_ENABLED},
          {"list", [] { return openDir("/"); }, FR_NOT_ENABLED},
          {"stat", [] { return statOf("LOG"); }, FR_NOT_ENABLED},
          {"mkdir", [] { return f_mkdir("X"); }, FR_NOT_ENABLED},
          {"unlink", [] { return f_unlink("LOG/A.DAT"); }, FR_NOT_ENABLED}}},
    };
    for (const StateCase &state : states) {
        // Several states use the same case names, such as read, so the state's name has to go with
        // each failure.
        SCOPED_TRACE(state.what);
        // A new card and image each round, so a cleared sector or a set fault doesn't reach the
        // next state.
        SdCard other(
            CardImage::fat12(scratch / "state.img", 1_MiB).dir("LOG").file("LOG/A.DAT", 600).build().path);
        board::fat::detachDrive(0);
        ASSERT_TRUE(board::fat::attachDrive(0, other));
        state.arrange(other);
        check(state.calls);
        // Must come before other is destroyed at the end of the round. The last state has already
        // detached the drive, and the fixture does so once more, so detaching an empty drive has
        // to be harmless.
        board::fat::detachDrive(0);
    }
}

TEST_F(ResultCodes, OfObjects)
{
    char buf[16];
    UINT n = 0;
    FIL never{};
    DIR neverDir{};
    EXPECT_EQ(f_read(&never, buf, sizeof buf, &n), FR_INVALID_OBJECT);
    EXPECT_EQ(f_write(&never, buf, sizeof buf, &n), FR_INVALID_OBJECT);
    EXPECT_EQ(f_lseek(&never, 0), FR_INVALID_OBJECT);
    EXPECT_EQ(f_sync(&never), FR_INVALID_OBJECT);
    EXPECT_EQ(f_close(&never), FR_INVALID_OBJECT);
    // With an open directory a null FILINFO means rewind in FatFs; here the object is refused
    // first.
    EXPECT_EQ(f_readdir(&neverDir, nullptr), FR_INVALID_OBJECT);
    EXPECT_EQ(f_closedir(&neverDir), FR_INVALID_OBJECT);
    EXPECT_EQ(f_read(nullptr, buf, sizeof buf, &n), FR_INVALID_OBJECT);
    EXPECT_EQ(f_open(nullptr, "LOG/A.DAT", FA_READ), FR_INVALID_OBJECT);

    FIL reading{};
    FIL writing{};
    ASSERT_EQ(f_open(&reading, "LOG/A.DAT", FA_READ), FR_OK);
    ASSERT_EQ(f_open(&writing, "LOG/W.DAT", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
    EXPECT_EQ(f_write(&reading, buf, sizeof buf, &n), FR_DENIED);
    EXPECT_EQ(f_read(&writing, buf, sizeof buf, &n), FR_DENIED);
    EXPECT_EQ(f_read(&reading, buf, sizeof buf, nullptr), FR_INVALID_PARAMETER);
    EXPECT_EQ(f_write(&writing, nullptr, 1, &n), FR_INVALID_PARAMETER);
    EXPECT_EQ(f_close(&writing), FR_OK);
    EXPECT_EQ(f_read(&writing, buf, sizeof buf, &n), FR_INVALID_OBJECT) << "closed";

    // A card pulled from under an open file, as FatFs: the object is no longer valid.
    sd.remove();
    EXPECT_EQ(f_read(&reading, buf, sizeof buf, &n), FR_INVALID_OBJECT);
    sd.insert();
    // No path call came between pulling and inserting the card, so the mount and the object carry
    // on. In the last block statOf runs in between, and the object is lost.
    EXPECT_EQ(f_read(&reading, buf, sizeof buf, &n), FR_OK);

    // A new mount: everything opened before belongs to an earlier one.
    DIR dir{};
    ASSERT_EQ(f_opendir(&dir, "LOG"), FR_OK);
    board::fat::detachDrive(0);
    EXPECT_EQ(f_read(&reading, buf, sizeof buf, &n), FR_INVALID_OBJECT) << "detached";
    board::fat::attachDrive(0, sd);
    // This path call mounts the newly attached card. The old object must stay refused after that,
    // not just while the drive is empty.
    EXPECT_EQ(statOf("LOG"), FR_OK);
    EXPECT_EQ(f_read(&reading, buf, sizeof buf, &n), FR_INVALID_OBJECT) << "earlier mount";
    EXPECT_EQ(f_close(&reading), FR_INVALID_OBJECT);
    FILINFO fno{};
    EXPECT_EQ(f_readdir(&dir, &fno), FR_INVALID_OBJECT);

    // A card pulled and put back between two path calls: a remount, as after a detach.
    FIL again{};
    ASSERT_EQ(f_open(&again, "LOG/A.DAT", FA_READ), FR_OK);
    sd.remove();
    // This call meets the empty slot, which ends the mount. Once the card is back the next statOf
    // mounts anew, and the file opened before is refused.
    EXPECT_EQ(statOf("LOG"), FR_NOT_READY);
    sd.insert();
    EXPECT_EQ(statOf("LOG"), FR_OK);
    EXPECT_EQ(f_read(&again, buf, sizeof buf, &n), FR_INVALID_OBJECT);
}

}  // namespace
