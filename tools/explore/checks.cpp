/*
 * Judges a card image after a run by comparing its shot log with the bytes held before and by
 * running a file-system check. The log is read through the mtools wrappers, then checked in order:
 * nothing old lost or altered, the header intact, and each whole row well formed. Findings are
 * gathered as sentences in a list, and an empty list means no violation was found. A tool that
 * fails becomes a finding too, so callers get it in the same list.
 */
#include "tools/explore/checks.hpp"

#include <algorithm>
#include <cstring>

#include "world/card_image.hpp"

namespace shotlink::reliability {

namespace {

constexpr std::string_view kRowStart = "\r\n0:/LOG/";
// The name takes bytes 2 to 21, so it overlaps the path in kRowStart, whose first two bytes are CR
// LF.
constexpr std::size_t kNameField = 2;  // offset of the 20-byte file-name field in a row
constexpr std::size_t kNameLength = 20;
constexpr std::size_t kTab = 22;
constexpr std::size_t kTimeField = 23;  // 24 characters of time, then LF

// Needs kShotLogRow readable bytes at row. Returns the first problem only, worded to follow a row
// number, or an empty string for a good row.
std::string rowProblem(const std::uint8_t *row)
{
    if (!std::equal(kRowStart.begin(), kRowStart.end(), row)) {
        return "does not start with CR LF \"0:/LOG/\"";
    }
    const std::uint8_t *name = row + kNameField;
    if (std::find(name, name + kNameLength, 0) == name + kNameLength) {
        return "has no end to its file name";
    }
    if (row[kTab] != '\t') {
        return "has no TAB after the file name";
    }
    for (std::size_t i = kTimeField; i + 1 < kShotLogRow; ++i) {
        if (row[i] < 0x20 || row[i] > 0x7E) {
            return "has a time that is not text";
        }
    }
    if (row[kShotLogRow - 1] != '\n') {
        return "does not end with LF";
    }
    return {};
}

}  // namespace

std::optional<std::vector<std::uint8_t>> readShotLog(const std::filesystem::path &card)
{
    test::CardFile file{card};
    auto names = test::mdir(file);
    const std::string name = world::shotLogEntry();
    // Looking in the listing first lets a missing log be told as nullopt, apart from a log that is
    // there but empty.
    if (std::find(names.begin(), names.end(), name) == names.end()) {
        return std::nullopt;
    }
    return test::mtype(file, name);
}

std::vector<std::string> checkShotLog(const std::vector<std::uint8_t> &before,
                                      const std::vector<std::uint8_t> &after, Torn torn)
{
    std::vector<std::string> v;
    if (after.size() < before.size()) {
        v.push_back("the shot log shrank from " + std::to_string(before.size()) + " to " +
                    std::to_string(after.size()) + " bytes");
        // Stops here because the comparison below walks the whole of before and would read past
        // the end of a shorter after.
        return v;
    }
    auto changed = std::mismatch(before.begin(), before.end(), after.begin());
    if (changed.first != before.end()) {
        auto at = static_cast<std::size_t>(changed.first - before.begin());
        // With a 43-byte header and 48-byte rows, byte 100 gives (100 - 43) / 48 + 1, which is row
        // 2.
        std::string where = at < kShotLogHeader.size()
                                ? "in the header"
                                : "in row " + std::to_string((at - kShotLogHeader.size()) / kShotLogRow + 1);
        v.push_back("shot-log byte " + std::to_string(at) + " changed " + where);
    }
    // After the size check, an empty log here means it was empty before as well, which is no
    // violation.
    if (after.empty()) {
        return v;
    }
    if (after.size() < kShotLogHeader.size() ||
        !std::equal(kShotLogHeader.begin(), kShotLogHeader.end(), after.begin())) {
        v.push_back("the shot log does not begin with its header");
        return v;
    }
    // The rows the run found, then the rows it appended after them.
    auto rows = [&](std::size_t from, std::size_t to, bool mayBeTorn, const char *whose) {
        std::size_t n = (to - from) / kShotLogRow;
        std::size_t rest = (to - from) % kShotLogRow;
        if (rest != 0 && !mayBeTorn) {
            v.push_back(std::string("the shot log's ") + whose + " rows end with " + std::to_string(rest) +
                        " bytes of an incomplete row");
        }
        for (std::size_t r = 0; r < n; ++r) {
            std::string problem = rowProblem(after.data() + from + r * kShotLogRow);
            if (!problem.empty()) {
                // Row numbers start again at 1 in each group, so new row 1 is the first one after
                // the old end.
                v.push_back(std::string("shot-log ") + whose + " row " + std::to_string(r + 1) + " " +
                            problem);
            }
        }
    };
    // New rows are taken to start right where the old bytes ended, even after a torn row: with 101
    // bytes before, the earlier part is one row and 10 spare bytes, and new rows begin at 101. An
    // empty log before puts the start just after the header.
    const std::size_t oldEnd = std::max(before.size(), kShotLogHeader.size());
    rows(kShotLogHeader.size(), oldEnd, torn.before, "earlier");
    rows(oldEnd, after.size(), torn.tail, "new");
    return v;
}

std::vector<std::string> shotLogFiles(const std::vector<std::uint8_t> &log, std::size_t from)
{
    std::vector<std::string> files;
    // An incomplete last row is left out, since a whole row must fit before the end.
    for (std::size_t at = std::max(from, kShotLogHeader.size()); at + kShotLogRow <= log.size();
         at += kShotLogRow) {
        const auto *name = reinterpret_cast<const char *>(log.data() + at + kNameField);
        // The bound keeps a name without a zero to its 20 bytes.
        files.emplace_back(name, strnlen(name, kNameLength));
    }
    return files;
}

std::vector<std::string> checkCard(const std::filesystem::path &card,
                                   const std::vector<std::uint8_t> &logBefore, Torn torn)
{
    // Declared outside the try, so findings made before a tool fails are still returned.
    std::vector<std::string> v;
    try {
        test::FsckReport report = test::fsck(test::CardFile{card});
        if (!report.clean) {
            v.push_back("fsck.fat -n finds the card unclean: " + report.output);
        }
        auto after = readShotLog(card);
        if (!after) {
            // No log on the card is a violation only if the run began with one.
            if (!logBefore.empty()) {
                v.push_back("the shot log is gone");
            }
            return v;
        }
        for (auto &problem : checkShotLog(logBefore, *after, torn)) {
            v.push_back(std::move(problem));
        }
    } catch (const test::ToolError &e) {
        v.push_back(std::string("the card cannot be read: ") + e.what());
    }
    return v;
}

}  // namespace shotlink::reliability
