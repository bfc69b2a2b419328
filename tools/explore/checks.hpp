#pragma once
// The invariants of the card every run of the firmware must keep, whatever interrupts came
// when, and the shot log's layout they read.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "world/card.hpp"

namespace shotlink::reliability {

// The shot log as the firmware writes it: a 43-byte header, then 48-byte rows (world/card.hpp).
using world::kShotLogHeader;
using world::kShotLogRow;

// How a power-up itself went (its end, misuse, the radio task, lost shots) is the judge's:
// world::run::failures. What is here is the card's.

// The shot log on the card (as mtools reads it); nullopt when the card has none.
std::optional<std::vector<std::uint8_t>> readShotLog(const std::filesystem::path &card);

// How much of a shot log may be incomplete: a power cut may have stopped an append part way.
struct Torn {
    bool before = false;  // the log the run began with may end in part of a row
    bool tail = false;    // the run's own last row may be incomplete (the run was cut)
};

// Violations in a shot log that held `before` when the run began: a byte of it changed, the
// header wrong, a row not well formed, a row left incomplete.
std::vector<std::string> checkShotLog(const std::vector<std::uint8_t> &before,
                                      const std::vector<std::uint8_t> &after, Torn torn = {});

// The rows of a shot log from offset `from` on (the end of the header by default): each row's
// path field up to its zero ("0:/LOG/NAME.EXT").
std::vector<std::string> shotLogFiles(const std::vector<std::uint8_t> &log,
                                      std::size_t from = kShotLogHeader.size());

// Violations of the card: `fsck.fat -n` not clean, the shot log broken (see checkShotLog).
std::vector<std::string> checkCard(const std::filesystem::path &card,
                                   const std::vector<std::uint8_t> &logBefore, Torn torn = {});

}  // namespace shotlink::reliability
