// What the simulator writes and prints: text from a card made safe for a terminal, and files
// that are the run's own (never written through a link, never one found there).
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "board/hostfile.hpp"
#include "sim/output.hpp"
#include "world/card_image.hpp"

namespace {

namespace fs = std::filesystem;
using shotlink::test::ScratchDir;

struct PrintableCase {
    const char *name;
    std::string text;
    std::string shown;
};

void PrintTo(const PrintableCase &c, std::ostream *out)
{
    *out << c.name;
}

class Printable : public testing::TestWithParam<PrintableCase> {};

TEST_P(Printable, EscapesWhatATerminalWouldActOn)
{
    EXPECT_EQ(sim::printable(GetParam().text), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Text, Printable,
    testing::Values(PrintableCase{"PlainAscii", "0:/LOG/SH000001.DAT (row 2)", "0:/LOG/SH000001.DAT (row 2)"},
                    PrintableCase{"ClearScreen", "\x1b[2J\x1b[H.DAT", "\\x1b[2J\\x1b[H.DAT"},
                    PrintableCase{"NulTabNewlineDel", std::string("a\0b\tc\nd\x7f", 8),
                                  "a\\x00b\\x09c\\x0ad\\x7f"},
                    PrintableCase{"Utf8Passes", "out/gr\xc3\xbc\xc3\x9f\xe2\x82\xac",
                                  "out/gr\xc3\xbc\xc3\x9f\xe2\x82\xac"},
                    PrintableCase{"C1ControlAsUtf8",
                                  "a\xc2\x9b"
                                  "2J",
                                  "a\\xc2\\x9b2J"},
                    PrintableCase{"CodePageByte",
                                  "\x9b"
                                  "2J\xe5",
                                  "\\x9b2J\\xe5"},
                    PrintableCase{"CutSequence", "\xe2\x82", "\\xe2\\x82"},
                    PrintableCase{"Overlong", "\xc0\xaf", "\\xc0\\xaf"}),
    [](const auto &p) { return std::string(p.param.name); });

std::string textOf(const fs::path &file)
{
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A new file is made, never opened: a link (dangling or not) or a file there fails it. The
// caller's own name is made anew, a link there removed and its target untouched.
TEST(HostFile, IsMadeNewAndNeverThroughALink)
{
    ScratchDir scratch;
    std::ofstream(scratch / "target") << "the user's";
    fs::create_symlink(scratch / "target", scratch / "link");
    fs::create_symlink(scratch / "nowhere", scratch / "dangling");

    for (const char *name : {"link", "dangling", "target"}) {
        errno = 0;
        EXPECT_EQ(board::hostfile::createNew(scratch / name), -1) << name;
        EXPECT_EQ(errno, EEXIST) << name;
    }
    const int fd = board::hostfile::replaceWithNew(scratch / "link");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "ours", 4), 4);
    ::close(fd);
    EXPECT_EQ(textOf(scratch / "target"), "the user's");
    EXPECT_FALSE(fs::is_symlink(scratch / "link"));
    EXPECT_EQ(textOf(scratch / "link"), "ours");

    fs::create_directories(scratch / "dir");
    EXPECT_EQ(board::hostfile::replaceWithNew(scratch / "dir"), -1);
    EXPECT_TRUE(fs::is_directory(scratch / "dir"));

    {
        board::hostfile::NewFileStream out(scratch / "dangling");
        out << "a page";
        EXPECT_TRUE(out.close());
    }
    EXPECT_FALSE(fs::exists(scratch / "nowhere"));
    EXPECT_EQ(textOf(scratch / "dangling"), "a page");
}

// One holder at a time, whatever descriptor of the file closes meanwhile; released with it.
TEST(HostFile, LockHasOneHolder)
{
    ScratchDir scratch;
    const fs::path file = board::hostfile::lockFileOf(scratch.path());
    board::hostfile::Lock first;
    ASSERT_EQ(first.take(file, true), "");
    std::ifstream(file).close();  // another descriptor of the file, closed
    board::hostfile::Lock second;
    EXPECT_EQ(second.take(file, true).rfind("held by", 0), 0u);
    first.release();
    EXPECT_EQ(second.take(file, true), "");

    fs::create_symlink(scratch / "elsewhere", scratch / "linked.lock");
    board::hostfile::Lock linked;
    EXPECT_NE(linked.take(scratch / "linked.lock", true), "");
    EXPECT_FALSE(fs::exists(scratch / "elsewhere"));
}

}  // namespace
