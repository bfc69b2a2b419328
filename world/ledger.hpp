#pragma once
// The shot ledger: every shot the pulser fired, and what became of it. Each shot is either
// delivered to the radio whole or accounted for by a reason the firmware's own output shows
// (a frame the radio got, a console line, a row of the shot log, a line it drove, the end of
// the power-up); a shot with no such reason is lost, and a lost shot is a fault.
//
// The simulator and the explorer share this one reading: a Recorder watches one power-up on its
// board and keeps what the firmware put out, as a PowerUpRecord; compute() reads the records of
// a run, in order, into the ledger. docs/scenarios.md says when each verdict applies.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "board/board.hpp"

namespace world::ledger {

using board::costs::Nanos;

// The verdicts, in the order the counts list them.
inline const std::vector<std::string> kVerdicts = {"delivered",   "partial", "not-chosen", "reported",
                                                   "ready-ended", "dropped", "cut-off",    "power-lost",
                                                   "under-way",   "stuck",   "lost"};

// What of a shot's data reached the radio, in the order the counts list them: all the bytes the
// pulser meant to write, as it wrote them (`whole`); a whole file of its name, but the pulser could
// write only part of it (`part`); an earlier shot's file sent in its place (`duplicate`);
// nothing of it (`none`).
inline const std::vector<std::string> kReached = {"whole", "part", "duplicate", "none"};

// Everything below is in seconds of the run.

struct ShotFile {
    std::string name;  // "SH000001.DAT"
    std::uint64_t bytes = 0;
    std::uint64_t planned = 0;  // the bytes the pulser meant to write (more when its write failed)

    bool operator==(const ShotFile &) const = default;
};

// One shot the pulser fired in a power-up.
struct Shot {
    bool test = false;   // fired on the radio's request
    double started = 0;  // the firmware started its pulse: LDO2 went low (just before the fire)
    double fired = 0;
    std::optional<double> completed;  // the pulser signalled completion
    std::string outcome;              // the pulser's: ok, timeout, no-file, oversize
    std::optional<ShotFile> file;     // the file it wrote
    int writeResult = 0;              // FatFs result of writing it (0: written, or none to write)
    // The firmware ended its pulse: LDO2 went high again (the completion handler with the pulse
    // under way, or the pulse timeout). Not when the pulse ended silently (a radio-ready signal).
    std::optional<double> ended;

    bool operator==(const Shot &) const = default;
};

struct ConsoleLine {
    double t = 0;
    std::string text;

    bool operator==(const ConsoleLine &) const = default;
};

// A frame the radio got that is not part of a transfer: status, test-query, error-report.
struct Frame {
    double t = 0;
    board::trace::FrameKind kind = board::trace::FrameKind::status;
    std::vector<std::uint8_t> mosi;

    bool operator==(const Frame &) const = default;
};

// A file the radio received (or began to).
struct Transfer {
    std::string name;
    std::uint64_t bytes = 0;
    bool complete = false;
    bool matchesCard = false;
    double started = 0;
    double ended = 0;

    bool operator==(const Transfer &) const = default;
};

// A row the firmware wrote into the shot log, seen when the card access that wrote it ended.
struct Row {
    int row = 0;       // from 1, the first row under the header
    std::string text;  // the path, a TAB, the time: "0:/LOG/SH000001.DAT\tThu Dec 21 17:00:13 2017"
    std::string file;  // the name the path ends in
    double at = 0;

    bool operator==(const Row &) const = default;
};

// What the firmware sent of one transfer, from its request to send to the next one, whatever the
// radio made of it.
struct Sending {
    double from = 0;            // its request to send began
    double last = 0;            // its last frame (request to send, packet, end of file) began
    std::uint64_t packets = 0;  // data packets sent
    bool endOfFile = false;     // the end of file went out

    bool operator==(const Sending &) const = default;
};

struct PowerUpRecord {
    double start = 0;
    double end = 0;
    // How the power-up ended: "run-end" (the run's time ran out), "power-lost", or "stopped"
    // (the firmware aborted, stalled or crashed; `stopped` says how).
    std::string ended = "run-end";
    std::string stopped;
    std::vector<Shot> shots;
    std::vector<ConsoleLine> console;
    std::vector<Frame> frames;
    std::vector<Transfer> transfers;
    std::vector<Row> rows;
    // The card's chip select falling: a card access begins. In run time, nanoseconds: a day of a
    // radio that takes no packet is millions of them, and whole numbers go to and from JSON
    // several times faster than fractions.
    std::vector<Nanos> cardAccesses;
    std::vector<double>
        cutOffCloses;              // the link closed while the shot timer's count was in the cut-off window
    std::vector<Sending> sending;  // every request to send, and what followed it
    // Frames the radio could not read began (a request to send the link's close cut short, say):
    // the first of each stretch, a stretch ending where none came for a millisecond.
    std::vector<double> garbled;
    bool linkOpenAtEnd = false;
    // What stopped the run in this power-up as a power cut would (a stop signal, an output that
    // could not be written); empty when the controller's power itself went, or nothing stopped it.
    std::string stoppedBy;

    bool operator==(const PowerUpRecord &) const = default;
};

nlohmann::json toJson(const PowerUpRecord &record);
// Throws world::fields::Refused naming the key (under `path`) that is missing or of a wrong type.
PowerUpRecord recordFromJson(const nlohmann::json &j, const std::string &path = {});

// Watches one power-up on `board`; construct it before the power-up starts, call finish()
// once it has ended.
class Recorder {
public:
    struct Hooks {
        std::function<bool()> testShot;        // the firmware's flag that a test shot is asked for
        std::function<bool()> inCutOffWindow;  // the shot timer's count lies in the cut-off window
    };

    // `start`: where the power-up begins in the run.
    Recorder(board::Board &board, Hooks hooks, Nanos start = 0);

    // `runEnds`: the power-up's time limit is the end of the run (not a power cycle).
    PowerUpRecord finish(const board::kernel::RunEnd &end, bool runEnds = true);

private:
    double seconds(Nanos local) const;
    void readRows(double at);
    void compactCardAccesses(double linkOpened);

    board::Board &board_;
    Hooks hooks_;
    Nanos start_;
    PowerUpRecord record_;
    std::vector<bool> testShots_;
    std::vector<Nanos> ldo2Rises_;
    std::vector<Nanos> ldo2Falls_;
    std::vector<Nanos> pulseStarts_;  // by shot: the last fall of LDO2 before its fire edge
    std::size_t compacted_ = 0;       // card accesses before this one are compacted
    Nanos ldo2Fall_ = 0;
    std::uint64_t writtenAtSelect_ = 0;
    double lastGarbled_ = 0;
    std::size_t knownRows_ = 0;  // the shot log's rows so far
};

// What became of one shot of a run: the ledger's entry for it.
struct Entry {
    int shot = 0;  // from 1 through the run
    bool test = false;
    double fired = 0;
    std::optional<double> completed;
    std::string outcome;              // the pulser's
    std::optional<ShotFile> file;     // the file it wrote
    std::optional<double> taken;      // the firmware took it ("vUrozer done")
    std::optional<Row> logRow;        // its row of the shot log
    std::vector<Transfer> transfers;  // every transfer of its file from its fire on
    std::string verdict;              // one of kVerdicts
    std::string why;
    std::string reached = "none";  // one of kReached
    bool told = false;             // the radio got a frame that says why it has nothing of it

    bool operator==(const Entry &) const = default;
};

using Ledger = std::vector<Entry>;

// The ledger of a run from the records of its power-ups, in order: one entry per shot, numbered
// from 1 through the run.
Ledger compute(const std::vector<PowerUpRecord> &powerUps);

// Every verdict, in kVerdicts' order, with the number of entries that have it (0 included).
using Counts = std::vector<std::pair<std::string, std::uint64_t>>;
Counts counts(const Ledger &ledger);
std::uint64_t count(const Counts &counts, const std::string &verdict);

// What of a run's shots reached the radio: its summary's headline.
struct Delivery {
    std::uint64_t shots = 0;
    std::uint64_t whole = 0;       // reached the radio whole
    std::uint64_t underWay = 0;    // still on their way when the run ended (`under-way`)
    std::uint64_t never = 0;       // every other shot: it never reached the radio whole
    std::uint64_t untold = 0;      // of those, the shots the radio was told nothing about
    std::uint64_t part = 0;        // of those, the radio has a part of its data
    std::uint64_t duplicates = 0;  // of those, an earlier shot's file went out in its place

    bool operator==(const Delivery &) const = default;
};

Delivery delivery(const Ledger &ledger);
// Every kind of `reached`, in kReached's order, with the number of entries that have it.
Counts reachedCounts(const Ledger &ledger);
// "5 of 6 shots reached the radio whole; 1 never did (1 of them without the radio being told);
// 0 duplicate files sent".
std::string headline(const Delivery &d);

// The entries whose verdict is "lost".
std::vector<Entry> lost(const Ledger &ledger);

// One line for a shot of the ledger: "3 test at 604 s: delivered, SH000003.DAT ...".
std::string line(const Entry &entry);

// At the process boundary: the ledger as the summary holds it, and back.
nlohmann::ordered_json toJson(const Entry &entry);
nlohmann::ordered_json toJson(const Ledger &ledger);
nlohmann::ordered_json toJson(const Counts &counts);
nlohmann::ordered_json toJson(const Delivery &delivery);
Delivery deliveryFromJson(const nlohmann::json &j);
// The readers throw world::fields::Refused naming the key (under `path`) that is missing, of a
// wrong type, or a kind or verdict the ledger does not have.
Entry entryFromJson(const nlohmann::json &j, const std::string &path = {});
Ledger ledgerFromJson(const nlohmann::json &j, const std::string &path = {});
Counts countsFromJson(const nlohmann::json &j);

}  // namespace world::ledger
