#pragma once
// The card a scenario describes (its "card", docs/scenarios.md), made as an image for a run that
// brings none of its own: a FAT12 or FAT16 volume over the whole image (no partition table),
// then its directories and files in the order given. Made the same way every time, so that runs
// repeat byte for byte. Without a description: a 32 MiB FAT16 card with an empty "/LOG".
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "world/scenario.hpp"

namespace world {

// The shot log's name, as the firmware opens it ("0:SHLOG.txt") and as what the run prints says
// it. The card's directory holds the 8.3 name in capitals: shotLogEntry().
inline constexpr std::string_view kShotLogName = "SHLOG.txt";
inline std::string shotLogEntry()
{
    std::string name(kShotLogName);
    for (char &c : name) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return name;
}

// The shot log as the firmware writes it: a 43-byte header, then 48-byte rows of CR LF, the
// 20-byte path field, TAB, 24 characters of time and LF.
inline constexpr std::string_view kShotLogHeader = "Sr.No.\t\t\tShot File Name\t\tTime Taken (GMT)\t\n";
inline constexpr std::size_t kShotLogRow = 48;
// The time the rows of a described shot log carry: the first shot of a power-up, 13 s after the
// firmware's clock starts.
inline constexpr std::string_view kShotLogTime = "Thu Dec 21 17:00:13 2017";

// What the description asks the card to hold does not fit, or cannot be made on it.
struct CardContentsError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Creates (or replaces) the image at `path`: a new file with all its blocks allocated; a file or
// a symbolic link found at `path` is removed first (a link's target is never written). Throws
// CardContentsError for an entry that cannot be made, std::runtime_error for an image that
// cannot be written.
void makeCard(const CardScript &card, const std::filesystem::path &path);

// The shot log of an earlier power-up that logged `rows` (paths, "0:/LOG/SHOT0001.DAT").
std::vector<std::uint8_t> shotLogBytes(const std::vector<std::string> &rows);

// The bytes of a file of `size` given by its size: byte i is (h + i + 59 * (i / 512)) mod 256,
// h the FNV-1a hash of `path`, so that every sector of every file differs.
std::vector<std::uint8_t> patternBytes(std::string_view path, std::size_t size);

}  // namespace world
