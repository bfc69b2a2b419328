#include "world/ledger.hpp"

#include <algorithm>
#include <cassert>
#include <iterator>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <span>

#include "board/fat/volume.hpp"
#include "world/card.hpp"
#include "world/fields.hpp"

namespace world::ledger {

namespace {

using board::costs::kMilli;
using board::costs::kSecond;
using board::trace::FrameKind;

// The shot log: a 43-byte header, then 48-byte rows of CR LF, a 20-byte path, TAB, 24
// characters of time and LF.
constexpr std::size_t kLogHeader = 43;
constexpr std::size_t kLogRow = 48;
constexpr std::size_t kRowPath = 2;
constexpr std::size_t kRowPathLength = 20;
constexpr std::size_t kRowTime = 23;
constexpr std::size_t kRowTimeLength = 24;

// LDO2 high then low again within this: the shot timer's forced close, as a shot starts, not the
// end of a pulse.
constexpr Nanos kForcedCloseBlip = 1 * kMilli;
// A pulse whose end is this close to the end of the power-up may have been cut short there.
constexpr double kHandlerSeconds = 0.001;

// The firmware's console lines the ledger reads.
constexpr const char *kTaken = "vUrozer done";
constexpr const char *kNoShot = "vUrozer no shot";
constexpr const char *kLinkOpened = "SPI initialized";
const std::string kLogNotOpened = "Error opening \"0:" + std::string(world::kShotLogName) + "\"";

std::string hex2(std::uint8_t b)
{
    char text[4];
    std::snprintf(text, sizeof text, "%02X", b);
    return text;
}

std::string at(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", seconds);
    return text;
}

// What an error report tells, from its bytes 2 and 3: which kind of reason, and in words.
std::string reportReason(const Frame &f)
{
    const std::uint8_t kind = f.mosi.size() > 2 ? f.mosi[2] : 0;
    const std::uint8_t detail = f.mosi.size() > 3 ? f.mosi[3] : 0;
    const std::string code = "error report " + hex2(kind) + " " + hex2(detail) + " at " + at(f.t);
    if (kind == 0x04 && detail == 0x06) {
        return "no file: " + code + " (no file of 1 to 150000 bytes in /LOG)";
    }
    if (kind == 0x05 && detail == 0x04) {
        return "no file: " + code + " (no /LOG directory)";
    }
    if (kind == 0x04 && detail == 0x07) {
        return "oversize: " + code + " (no file of 1 to 150000 bytes in /LOG; one above the limit)";
    }
    return "card failure: " + code;
}

// The console lines of the selection and the shot log that tell why an event chose nothing.
bool isCardMessage(const std::string &text)
{
    static const std::vector<std::string> kMessages = {"The directory path provided does not exists",
                                                       "The physical drive cannot work",
                                                       "No file exists",
                                                       "Pulser overwriting existing file",
                                                       "Unrecoverable hard error",
                                                       "No valid FAT volume on the drive",
                                                       kLogNotOpened};
    return std::find(kMessages.begin(), kMessages.end(), text) != kMessages.end();
}

// One event of the radio task: from its "SPI initialized" to the next one.
struct Event {
    double from = 0;
    double to = 0;
    bool cardAccess = false;         // a pulser-done event: it began with the log access
    const Frame *guarded = nullptr;  // the first status, test-query or error-report frame
    const Row *row = nullptr;        // the row it wrote
    const Transfer *transfer = nullptr;
    const Sending *sending = nullptr;  // what the firmware sent of the transfer it began
    std::optional<double> garbled;     // the first frame in it the radio could not read
    bool cutOff = false;
    std::string cardMessage;
};

// Where a shot's road stands while the power-up is read.
enum class State {
    pulse,       // fired, its completion not (yet) taken
    pending,     // taken ("vUrozer done"), its event not begun
    timedOut,    // the pulse timed out ("vUrozer no shot"); the status frame is due
    waiting,     // not sent; a later selection may still choose its file, or another
    unfinished,  // its event chose it, and its transfer stopped short
    silent,      // its event neither chose a file nor sent the radio anything
    done,
};

struct Road {
    int number = 0;
    const PowerUpRecord *powerUp = nullptr;
    const Shot *shot = nullptr;
    std::optional<double> taken;
    std::optional<double> noShot;  // the console line of its pulse timeout
    State state = State::pulse;
    bool withheld = false;    // waiting since its completion was withheld
    bool servedOnce = false;  // a pulser-done event has served the withheld completion
    std::size_t event = 0;    // of unfinished and silent
    const Row *row = nullptr;
    std::string verdict;
    std::string why;
    // The file an event sent the radio in this shot's place, and when its transfer began.
    std::optional<std::string> sentInstead;
    bool choseItself = false;  // an event chose its file (unfinished since)

    void end(std::string v, std::string w)
    {
        state = State::done;
        verdict = std::move(v);
        why = std::move(w);
    }
    bool open() const { return state != State::done; }
    bool named(const std::string &file) const { return shot->file && shot->file->name == file; }
};

std::vector<Event> eventsOf(const PowerUpRecord &p)
{
    std::vector<Event> events;
    for (const auto &line : p.console) {
        if (line.text == kLinkOpened) {
            events.push_back(Event{.from = line.t});
        }
    }
    for (std::size_t k = 0; k < events.size(); ++k) {
        Event &e = events[k];
        e.to = k + 1 < events.size() ? events[k + 1].from : p.end + 1;
        auto inside = [&e](double t) { return t >= e.from && t < e.to; };
        e.cardAccess = std::any_of(p.cardAccesses.begin(), p.cardAccesses.end(), [&inside](Nanos at) {
            return inside(static_cast<double>(at) / static_cast<double>(kSecond));
        });
        for (const auto &f : p.frames) {
            if (inside(f.t)) {
                e.guarded = &f;
                break;
            }
        }
        for (const auto &r : p.rows) {
            if (inside(r.at)) {
                e.row = &r;
                break;
            }
        }
        for (const auto &t : p.transfers) {
            if (inside(t.started)) {
                e.transfer = &t;
                break;
            }
        }
        for (const auto &s : p.sending) {
            if (inside(s.from)) {
                e.sending = &s;
                break;
            }
        }
        for (double t : p.garbled) {
            if (inside(t)) {
                e.garbled = t;
                break;
            }
        }
        for (double t : p.cutOffCloses) {
            if (inside(t) && e.transfer != nullptr && t >= e.transfer->started) {
                e.cutOff = true;
            }
        }
        for (const auto &line : p.console) {
            if (inside(line.t) && isCardMessage(line.text)) {
                e.cardMessage = line.text;
                break;
            }
        }
    }
    // A pulser-done event whose link the shot timer's forced close took before any frame went
    // out reports on a link of its own, opened right after: that report is the event's. So is the
    // report after the exchange a radio-ready signal asked for as it took the event's mark, when
    // the forced close took that exchange's link before the radio could read a frame of it: the
    // report follows that empty exchange, and no card access comes between.
    auto empty = [](const Event &e) {
        return !e.cardAccess && e.guarded == nullptr && e.transfer == nullptr && e.sending == nullptr;
    };
    for (std::size_t k = 1; k < events.size(); ++k) {
        const Event &report = events[k];
        if (report.cardAccess || report.guarded == nullptr ||
            report.guarded->kind != FrameKind::errorReport) {
            continue;
        }
        std::size_t j = k - 1;
        while (j > 0 && empty(events[j])) {
            --j;
        }
        Event &before = events[j];
        if (before.cardAccess && before.guarded == nullptr && before.transfer == nullptr) {
            before.guarded = report.guarded;
            before.to = report.to;
            events.erase(events.begin() + static_cast<std::ptrdiff_t>(j + 1),
                         events.begin() + static_cast<std::ptrdiff_t>(k + 1));
            k = j;
        }
    }
    return events;
}

// The file `name`, when the event's transfer sent it.
std::optional<std::string> sentBy(const Event &e, const std::string &name)
{
    if (e.transfer != nullptr && e.transfer->name == name) {
        return name;
    }
    return std::nullopt;
}

// The event sent the radio nothing after its selection: no request to send, no frame at all.
bool sentNothing(const Event &e)
{
    return e.transfer == nullptr && e.sending == nullptr && !e.garbled.has_value();
}

// A road whose file the event chose: what its transfer came to.
void chosen(Road &r, const Event &e, std::size_t k)
{
    r.row = r.row != nullptr ? r.row : e.row;
    if (e.guarded != nullptr && e.guarded->kind == FrameKind::errorReport) {
        r.end("reported",
              reportReason(*e.guarded) +
                  (e.row != nullptr ? ", after the selection chose " + e.row->file : std::string()));
        return;
    }
    const Transfer *t = e.transfer;
    if (t != nullptr && r.named(t->name) && t->complete && !t->matchesCard) {
        r.end("lost", t->name + " reached the radio whole but not as the card holds it");
        return;
    }
    if (t != nullptr && r.named(t->name) && e.cutOff) {
        r.end("cut-off",
              "its transfer was cut off in the cut-off window (the link closed with the shot "
              "timer's count between 7450 and 7500)");
        return;
    }
    // A frame of its transfer reached the radio garbled (a byte exchange that failed), and the
    // firmware sent on after it as if it had gone through (a frame the link's close cut short is
    // the last of its transfer): the file is not whole at the radio, and nothing told it so. The
    // firmware saw the failed exchange; it does not send the frame again.
    if (e.garbled && e.sending != nullptr && e.sending->last > *e.garbled &&
        (t == nullptr || (r.named(t->name) && !t->complete && *e.garbled >= t->started))) {
        r.end("lost",
              "a frame of its transfer reached the radio garbled at " + at(*e.garbled) +
                  " (a byte exchange that failed), and the firmware went on without sending it again: " +
                  std::to_string(t != nullptr ? t->bytes : 0) + " of " + std::to_string(r.shot->file->bytes) +
                  " bytes at the radio, not whole, and nothing told it so");
        return;
    }
    // The firmware went on sending the transfer after the radio had stopped taking it, or the
    // radio took none of what the firmware sent: the radio dropped it (it heard nothing for
    // longer than it waits, or was not listening at all), and nothing the firmware sees says so.
    const Sending *s = e.sending;
    if (s != nullptr && (t == nullptr || r.named(t->name)) && (s->packets > 0 || s->endOfFile) &&
        (t == nullptr || (!t->complete && s->last > t->ended))) {
        const std::string sent = "the firmware sent " + std::to_string(s->packets) + " packets" +
                                 (s->endOfFile ? " and the end of file" : "") + ", the last frame at " +
                                 at(s->last);
        if (t == nullptr) {
            r.end("dropped",
                  "the radio took none of its transfer (not listening: asleep, say), while " + sent);
        } else {
            r.end("dropped",
                  "the radio dropped its transfer at " + at(t->ended) + " with " + std::to_string(t->bytes) +
                      " of " + std::to_string(r.shot->file->bytes) + " bytes, while " + sent +
                      ": the radio heard nothing for longer than its silence allows (a slow pass, as in "
                      "a /LOG of many entries), and the firmware cannot tell");
        }
        return;
    }
    r.state = State::unfinished;
    r.event = k;
    r.choseItself = true;
}

// How far the transfer of an event that chose a shot's file got.
std::string stoppedTransfer(const Road &r, const std::vector<Event> &events)
{
    const Event &e = events.at(r.event);
    const Transfer *t = e.transfer;
    if (t == nullptr || !r.named(t->name)) {
        return "the selection chose it" +
               (e.row != nullptr ? " (row " + std::to_string(e.row->row) + ")" : std::string()) +
               ", but the radio got no request to send for it";
    }
    return "its transfer stopped at " + at(t->ended) + " with " + std::to_string(t->bytes) + " of " +
           std::to_string(r.shot->file->bytes) + " bytes at the radio";
}

// A transfer still under way when the run ends is stuck when it has been going far longer than a
// file of its size takes at the link's rate, and nothing of it has gone out for a while: a pass
// (next-packet query, packet) takes some 25 ms on a card with an empty /LOG (docs/performance.md),
// and a pass the radio waits on longer than its 100 ms of silence drops the transfer anyway.
constexpr double kStuckSlack = 60;              // seconds, on top of the passes; also the quiet it needs
constexpr double kStuckPerPass = 0.25;          // seconds a pass: ten times the link's
constexpr std::uint64_t kBytesPerPacket = 100;  // the fewest a packet carries (full, lean)

double stuckAfter(std::uint64_t bytes)
{
    const std::uint64_t passes = (bytes + kBytesPerPacket - 1) / kBytesPerPacket + 2;  // and RTS, EOF
    return kStuckSlack + kStuckPerPass * static_cast<double>(passes);
}

// Why the transfer of road `r`'s event is stuck at `end`, or nothing when it is not.
std::optional<std::string> stuckTransfer(const Road &r, const Event &e, double end)
{
    if (e.sending == nullptr || !r.shot->file) {
        return std::nullopt;
    }
    const Sending &s = *e.sending;
    const double bound = stuckAfter(r.shot->file->bytes);
    const double progress = s.packets > 0 || s.endOfFile ? s.last : s.from;
    if (end - s.from <= bound || end - progress <= kStuckSlack) {
        return std::nullopt;
    }
    const std::string since = s.packets > 0
                                  ? ", its last packet at " + at(s.last) + " (" + std::to_string(s.packets) +
                                        " sent), and nothing of it since"
                                  : ", and no packet of it since";
    return "its request to send went out at " + at(s.from) + since + " to the end of the run, " +
           at(end - s.from) + " after it: far past the " + at(bound) + " a file of " +
           std::to_string(r.shot->file->bytes) +
           " bytes takes at the link's rate; the radio never took it (a sleeping radio the build cannot "
           "wake, say)";
}

// The reasons a shot's road ends with the power-up it was on.
void endOfPowerUp(Road &r, const PowerUpRecord &p, const std::vector<Event> &events)
{
    const std::size_t lastEvent = events.empty() ? 0 : events.size() - 1;
    if (p.ended == "power-lost") {
        const char *when = r.state == State::pulse     ? "during its pulse"
                           : r.state == State::waiting ? "while it waited to be sent"
                                                       : "while its event was under way";
        if (!p.stoppedBy.empty()) {
            // Not the controller's power: the run was stopped, as a power cut would stop it.
            r.end("power-lost", "the run was stopped by " + p.stoppedBy + " " + when + " (at " + at(p.end) +
                                    "), as a power cut would stop it");
            return;
        }
        r.end("power-lost", std::string("the power went ") + when + " (at " + at(p.end) + ")");
        return;
    }
    if (p.ended == "stopped") {
        r.end("lost", "the firmware stopped: " + p.stopped);
        return;
    }
    const bool last = r.event == lastEvent;
    switch (r.state) {
        case State::pulse:
            if (!r.shot->completed) {
                r.end("under-way", "its pulse was under way when the run ended");
            } else if (r.shot->ended) {
                r.end("under-way", "its completion was being handled when the run ended");
            } else {
                r.end("lost",
                      "its completion was ignored: its pulse had ended, and nothing the radio got says why");
            }
            return;
        case State::pending:
            r.end("under-way", "its completion was taken at " + at(*r.taken) +
                                   " and its event had not begun when the run ended");
            return;
        case State::unfinished:
            if (last && p.linkOpenAtEnd) {
                if (const auto why = stuckTransfer(r, events.at(r.event), p.end)) {
                    r.end("stuck", *why);
                    return;
                }
                r.end("under-way", "its transfer was under way when the run ended");
            } else {
                r.end("lost", stoppedTransfer(r, events) + ", and nothing since chose another file");
            }
            return;
        case State::silent:
            if (last && p.linkOpenAtEnd) {
                r.end("under-way", "its event was under way when the run ended");
            } else {
                r.end("lost", "its event sent the radio nothing: no file, no error report");
            }
            return;
        case State::waiting:
            if (r.withheld && p.linkOpenAtEnd) {
                r.end("under-way",
                      "its completion was withheld (no \"vUrozer done\") while the radio failed an "
                      "exchange, which was still under way when the run ended");
            } else if (r.withheld) {
                r.end("lost",
                      "its completion was withheld (no \"vUrozer done\"), and no event of the radio task "
                      "served it");
            } else {
                r.end("lost", stoppedTransfer(r, events) + ", and nothing since chose another file");
            }
            return;
        case State::timedOut:
        case State::done:
            return;
    }
}

// A file of 1 to 150000 bytes: one the selection may choose.
bool selectable(const std::optional<ShotFile> &file)
{
    return file && file->bytes >= 1 && file->bytes < board::devices::Pulser::kOversizeFileSize;
}

// The newest shot file the pulser left before road `r` that a selection can choose, over the
// earlier power-ups' roads and this one's; none when the run left none.
std::optional<std::string> newestFileBefore(const Road &r, const std::vector<Road> &earlier,
                                            const std::vector<Road> &roads)
{
    std::optional<std::string> newest;
    for (const auto *list : {&earlier, &roads}) {
        for (const auto &o : *list) {
            if (o.number < r.number && selectable(o.shot->file)) {
                newest = o.shot->file->name;
            }
        }
    }
    return newest;
}

// Reads one power-up's roads from its record; `earlier` holds the roads of the power-ups before.
void readPowerUp(std::vector<Road> &roads, const PowerUpRecord &p, const std::vector<Road> &earlier)
{
    // Each "vUrozer done" is the completion of the pulse the firmware started last before it.
    for (const auto &line : p.console) {
        if (line.text != kTaken) {
            continue;
        }
        Road *latest = nullptr;
        for (auto &r : roads) {
            if (r.shot->started <= line.t) {
                latest = &r;
            }
        }
        if (latest != nullptr && !latest->taken) {
            latest->taken = line.t;
        }
    }

    // Each "vUrozer no shot" is the timeout of the pulse the firmware started last before it.
    for (const auto &line : p.console) {
        if (line.text != kNoShot) {
            continue;
        }
        Road *latest = nullptr;
        for (auto &r : roads) {
            if (r.shot->started <= line.t) {
                latest = &r;
            }
        }
        if (latest != nullptr && !latest->taken && !latest->noShot) {
            latest->noShot = line.t;
        }
    }

    // Shots up to `t`: a taken completion waits for its event, one withheld waits for a
    // selection, and one the handler ignored waits for the frame that says why. A completion
    // whose handler the end of the power-up may have cut short is left to that end.
    auto advance = [&roads](double t, double margin) {
        for (auto &r : roads) {
            if (r.state != State::pulse) {
                continue;
            }
            if (r.taken && *r.taken <= t) {
                r.state = State::pending;
            } else if (r.noShot && *r.noShot <= t) {
                r.state = State::timedOut;
            } else if (!r.taken && r.shot->ended && *r.shot->ended + margin < t) {
                // The firmware ended the pulse without taking it: the completion was withheld
                // (the radio failing an exchange) or the pulse timed out; the next pulser-done
                // event serves the one, the status frame tells the other.
                r.state = State::waiting;
                r.withheld = true;
            }
        }
    };

    const std::vector<Event> events = eventsOf(p);
    for (std::size_t k = 0; k < events.size(); ++k) {
        const Event &e = events[k];
        advance(e.from, 0);
        // A pulse the firmware did not end itself, before this event.
        auto pulseOpen = [&e](const Road &r) {
            return r.state == State::pulse && r.shot->started < e.from && !r.taken && !r.shot->ended;
        };
        if (!e.cardAccess) {
            if (e.guarded == nullptr) {
                continue;
            }
            if (e.guarded->kind == FrameKind::testQuery) {
                const std::string query =
                    "the radio's ready signal (test-shot query at " + at(e.guarded->t) + ")";
                for (auto &r : roads) {
                    if (r.state == State::pending) {
                        r.end("ready-ended", query + " came before its transfer began");
                    } else if ((r.state == State::unfinished || r.state == State::silent) &&
                               r.event + 1 == k) {
                        r.end("ready-ended", query + " ended its transfer");
                    } else if (pulseOpen(r)) {
                        r.end("ready-ended", query + " ended its pulse; its completion was ignored");
                    } else if (r.state == State::timedOut) {
                        r.end("reported", "pulse timeout: \"vUrozer no shot\" at " + at(*r.noShot) + "; " +
                                              query + " took the place of the status frame");
                    }
                }
            } else if (e.guarded->kind == FrameKind::status) {
                for (auto &r : roads) {
                    if (pulseOpen(r) || r.state == State::timedOut ||
                        (r.state == State::waiting && r.withheld && !r.servedOnce)) {
                        r.end("reported", "pulse timeout: status frame at " + at(e.guarded->t));
                    }
                }
            }
            continue;
        }

        // A pulser-done event: it serves every completion taken before it.
        const bool report = e.guarded != nullptr && e.guarded->kind == FrameKind::errorReport;
        for (auto &r : roads) {
            if (r.state == State::unfinished || r.state == State::silent) {
                if (r.state == State::silent) {
                    r.end("lost", "its event sent the radio nothing: no file, no error report");
                    continue;
                }
                r.state = State::waiting;
            }
            // A withheld completion is served by the first pulser-done event after it.
            const bool served =
                r.state == State::pending || (r.state == State::waiting && r.withheld && !r.servedOnce);
            if (served && r.state == State::waiting) {
                r.servedOnce = true;
            }
            if (served) {
                if (e.row != nullptr && r.named(e.row->file)) {
                    chosen(r, e, k);
                } else if (e.row != nullptr) {
                    r.row = e.row;
                    r.sentInstead = sentBy(e, e.row->file);
                    r.end("not-chosen",
                          "the selection chose " + e.row->file + " (row " + std::to_string(e.row->row) + ")");
                } else if (e.transfer != nullptr && r.named(e.transfer->name)) {
                    // Its own file went out, without a row (a shot log that took none).
                    chosen(r, e, k);
                } else if (report) {
                    r.end("reported", reportReason(*e.guarded));
                } else if (e.transfer != nullptr && e.cardMessage == kLogNotOpened) {
                    // The shot log could not be opened: the selection's choice has no row, and
                    // its file goes out all the same. Read as the row would be read.
                    if (r.named(e.transfer->name)) {
                        chosen(r, e, k);
                    } else {
                        r.end("not-chosen", "the selection chose " + e.transfer->name +
                                                " (no row: the shot log could not be opened)");
                    }
                } else if (e.transfer != nullptr && !selectable(r.shot->file) && e.cardMessage.empty() &&
                           newestFileBefore(r, earlier, roads).value_or(e.transfer->name) ==
                               e.transfer->name) {
                    // Its shot left no file the selection could choose (a full card, say): the
                    // selection found the newest file on the card, an earlier shot's, and sent
                    // it again; the shot log, on a card with no room, took no row for it.
                    r.sentInstead = e.transfer->name;
                    r.end("not-chosen",
                          "the selection chose " + e.transfer->name +
                              " again, the newest shot file on the card, which the radio got at " +
                              at(e.transfer->started) + " (the shot log took no row)");
                } else if (e.transfer != nullptr) {
                    r.sentInstead = e.transfer->name;
                    r.end("lost",
                          "its selection chose nothing" +
                              (e.cardMessage.empty() ? std::string() : " (\"" + e.cardMessage + "\")") +
                              ", and the radio got " + e.transfer->name + " instead of an error report");
                } else {
                    r.state = State::silent;
                    r.event = k;
                }
            } else if (r.state == State::waiting && e.row != nullptr) {
                if (r.named(e.row->file)) {
                    chosen(r, e, k);
                } else if (r.choseItself && !r.withheld && sentNothing(events.at(r.event))) {
                    // Its own event chose its file and then sent the radio nothing of it and no
                    // error report: nothing the radio got says why it has no file.
                    r.end("lost", stoppedTransfer(r, events) +
                                      ", nor an error report, before the selection chose " + e.row->file +
                                      " (row " + std::to_string(e.row->row) + ")");
                } else {
                    r.row = r.row != nullptr ? r.row : e.row;
                    r.end("not-chosen", "the selection chose " + e.row->file + " (row " +
                                            std::to_string(e.row->row) +
                                            ") before its file reached the radio");
                }
            }
        }
    }
    advance(p.end, kHandlerSeconds);
    for (auto &r : roads) {
        if (r.state == State::timedOut) {
            r.end("reported", "pulse timeout: \"vUrozer no shot\" at " + at(*r.noShot));
        }
        if (r.open()) {
            endOfPowerUp(r, p, events);
        }
    }
}

nlohmann::json shotJson(const Shot &s)
{
    nlohmann::json j{{"test", s.test},
                     {"started", s.started},
                     {"fired", s.fired},
                     {"outcome", s.outcome},
                     {"write_result", s.writeResult}};
    j["ended"] = s.ended ? nlohmann::json(*s.ended) : nlohmann::json(nullptr);
    j["completed"] = s.completed ? nlohmann::json(*s.completed) : nlohmann::json(nullptr);
    j["file"] =
        s.file
            ? nlohmann::json{{"name", s.file->name}, {"bytes", s.file->bytes}, {"planned", s.file->planned}}
            : nlohmann::json(nullptr);
    return j;
}

Shot shotFromJson(const nlohmann::json &j, const std::string &path)
{
    using fields::need;
    fields::object(j, path);
    Shot s;
    s.test = need<bool>(j, "test", path);
    s.started = need<double>(j, "started", path);
    s.fired = need<double>(j, "fired", path);
    s.outcome = need<std::string>(j, "outcome", path);
    s.writeResult = need<int>(j, "write_result", path);
    s.ended = fields::optional<double>(j, "ended", path);
    s.completed = fields::optional<double>(j, "completed", path);
    if (const auto *file = fields::present(j, "file")) {
        const std::string at = fields::key(path, "file");
        fields::object(*file, at);
        s.file = ShotFile{need<std::string>(*file, "name", at), need<std::uint64_t>(*file, "bytes", at),
                          need<std::uint64_t>(*file, "planned", at)};
    }
    return s;
}

// Item `index` of the list `j` (at `path`) as a T.
template <typename T>
T item(const nlohmann::json &j, std::size_t index, const std::string &path)
{
    if (fields::list(j, path).size() <= index) {
        fields::refuse(path, "must have " + std::to_string(index + 1) + " items or more, not " +
                                 std::to_string(j.size()));
    }
    return fields::as<T>(j[index], fields::at(path, index));
}

// The list at key `name` of `j` (at `path`): each of its items read by `read(item, itemPath)`.
template <typename Read>
void eachOf(const nlohmann::json &j, const char *name, const std::string &path, Read read)
{
    const std::string at = fields::key(path, name);
    const auto it = j.find(name);
    if (it == j.end()) {
        fields::refuse(at, "is missing");
    }
    const auto &list = fields::list(*it, at);
    for (std::size_t i = 0; i < list.size(); ++i) {
        read(list[i], fields::at(at, i));
    }
}

}  // namespace

nlohmann::json toJson(const PowerUpRecord &p)
{
    nlohmann::json j;
    j["start"] = p.start;
    j["end"] = p.end;
    j["ended"] = p.ended;
    j["stopped"] = p.stopped;
    j["shots"] = nlohmann::json::array();
    for (const auto &s : p.shots) {
        j["shots"].push_back(shotJson(s));
    }
    j["console"] = nlohmann::json::array();
    for (const auto &l : p.console) {
        j["console"].push_back({l.t, l.text});
    }
    j["frames"] = nlohmann::json::array();
    for (const auto &f : p.frames) {
        j["frames"].push_back({f.t, board::trace::toString(f.kind), f.mosi});
    }
    j["transfers"] = nlohmann::json::array();
    for (const auto &t : p.transfers) {
        j["transfers"].push_back({t.name, t.bytes, t.complete, t.matchesCard, t.started, t.ended});
    }
    j["rows"] = nlohmann::json::array();
    for (const auto &r : p.rows) {
        j["rows"].push_back({r.row, r.text, r.file, r.at});
    }
    j["card_accesses"] = p.cardAccesses;
    j["cut_off_closes"] = p.cutOffCloses;
    j["sending"] = nlohmann::json::array();
    for (const auto &s : p.sending) {
        j["sending"].push_back({s.from, s.last, s.packets, s.endOfFile});
    }
    j["garbled"] = p.garbled;
    j["link_open_at_end"] = p.linkOpenAtEnd;
    if (!p.stoppedBy.empty()) {
        j["stopped_by"] = p.stoppedBy;
    }
    return j;
}

PowerUpRecord recordFromJson(const nlohmann::json &j, const std::string &path)
{
    using fields::need;
    fields::object(j, path);
    PowerUpRecord p;
    p.start = need<double>(j, "start", path);
    p.end = need<double>(j, "end", path);
    p.ended = need<std::string>(j, "ended", path);
    p.stopped = need<std::string>(j, "stopped", path);
    eachOf(j, "shots", path,
           [&](const auto &s, const std::string &at) { p.shots.push_back(shotFromJson(s, at)); });
    eachOf(j, "console", path, [&](const auto &l, const std::string &at) {
        p.console.push_back(ConsoleLine{item<double>(l, 0, at), item<std::string>(l, 1, at)});
    });
    eachOf(j, "frames", path, [&](const auto &f, const std::string &at) {
        const auto kind = board::trace::frameKindFrom(item<std::string>(f, 1, at));
        p.frames.push_back(Frame{item<double>(f, 0, at), kind.value_or(FrameKind::unknown),
                                 item<std::vector<std::uint8_t>>(f, 2, at)});
    });
    eachOf(j, "transfers", path, [&](const auto &t, const std::string &at) {
        p.transfers.push_back(Transfer{item<std::string>(t, 0, at), item<std::uint64_t>(t, 1, at),
                                       item<bool>(t, 2, at), item<bool>(t, 3, at), item<double>(t, 4, at),
                                       item<double>(t, 5, at)});
    });
    eachOf(j, "rows", path, [&](const auto &r, const std::string &at) {
        p.rows.push_back(Row{item<int>(r, 0, at), item<std::string>(r, 1, at), item<std::string>(r, 2, at),
                             item<double>(r, 3, at)});
    });
    p.cardAccesses = need<std::vector<Nanos>>(j, "card_accesses", path);
    p.cutOffCloses = need<std::vector<double>>(j, "cut_off_closes", path);
    eachOf(j, "sending", path, [&](const auto &s, const std::string &at) {
        p.sending.push_back(Sending{item<double>(s, 0, at), item<double>(s, 1, at),
                                    item<std::uint64_t>(s, 2, at), item<bool>(s, 3, at)});
    });
    p.garbled = need<std::vector<double>>(j, "garbled", path);
    p.linkOpenAtEnd = need<bool>(j, "link_open_at_end", path);
    p.stoppedBy = fields::orElse<std::string>(j, "stopped_by", path, {});
    return p;
}

// ---- the recorder ------------------------------------------------------------------------

namespace {

// Rows of the shot log are read this many at a time: a log of any size costs one such piece.
constexpr std::size_t kRowsAPiece = 1024;

// The rows of the shot log on the card from row `from` (0 the first) on, each row's text; none
// without a log or when it cannot be read. Null when the log holds fewer than `from` rows now
// (it was replaced or cut short). What a row holds is what the card's clusters hold: an entry
// claiming more bytes than its chain has gives only the rows the chain has.
std::optional<std::vector<std::string>> rowsOn(board::devices::SdCard &card, std::size_t from)
{
    std::vector<std::string> rows;
    board::fat::Volume volume(card.direct());
    const std::string logPath = std::string("/").append(world::shotLogEntry());
    const auto log = volume.stat(logPath);
    if (!log.ok()) {
        return rows;
    }
    if ((log.value.size < kLogHeader ? 0 : (log.value.size - kLogHeader) / kLogRow) < from) {
        return std::nullopt;
    }
    (void)volume.readPieces(
        logPath, kLogHeader + from * kLogRow, kRowsAPiece * kLogRow,
        [&rows](std::span<const std::uint8_t> piece) {
            for (std::size_t at = 0; at + kLogRow <= piece.size(); at += kLogRow) {
                const auto *row = piece.data() + at;
                std::string path(reinterpret_cast<const char *>(row + kRowPath), kRowPathLength);
                path.resize(std::min(path.find('\0'), path.size()));
                const std::string time(reinterpret_cast<const char *>(row + kRowTime), kRowTimeLength);
                rows.push_back(path + "\t" + time);
            }
            return true;
        });
    return rows;
}

// The rows the shot log's size gives it.
std::size_t rowsBySize(board::devices::SdCard &card)
{
    board::fat::Volume volume(card.direct());
    const auto log = volume.stat(std::string("/").append(world::shotLogEntry()));
    return !log.ok() || log.value.size < kLogHeader ? 0 : (log.value.size - kLogHeader) / kLogRow;
}

}  // namespace

Recorder::Recorder(board::Board &board, Hooks hooks, Nanos start)
    : board_(board), hooks_(std::move(hooks)), start_(start)
{
    record_.start = seconds(0);
    if (board_.card() != nullptr) {
        knownRows_ = rowsBySize(*board_.card());
    }
    // Of the three lines it looks at only, the time taken once the line is known to be one.
    using board::drivers::Gpio;
    constexpr std::uint32_t kLines = Gpio::lineBit(board::pins::kPulserFire) |
                                     Gpio::lineBit(board::pins::kLdo2) | Gpio::lineBit(board::pins::kSdCs);
    board_.gpio().watch(
        [this](unsigned index, bool level) {
            if (index == board::pins::kPulserFire && level) {
                auto &pulser = board_.pulser();
                while (testShots_.size() < pulser.shots().size()) {
                    testShots_.push_back(hooks_.testShot && hooks_.testShot());
                    pulseStarts_.push_back(ldo2Fall_);
                }
            } else if (index == board::pins::kLdo2) {
                const Nanos now = board_.cpu().now();
                if (level) {
                    ldo2Rises_.push_back(now);
                } else {
                    ldo2Fall_ = now;
                    ldo2Falls_.push_back(now);
                }
            } else if (index == board::pins::kSdCs && board_.card() != nullptr) {
                const Nanos now = board_.cpu().now();
                if (!level) {
                    record_.cardAccesses.push_back(start_ + now);
                    writtenAtSelect_ = board_.card()->sectorsWritten();
                } else if (board_.card()->sectorsWritten() != writtenAtSelect_) {
                    readRows(seconds(now));
                }
            }
        },
        kLines);
    // What the firmware put out, as it comes: the board keeps none of it in a long run.
    board_.console().sink([this](const board::drivers::ConsoleLine &line) {
        record_.console.push_back(ConsoleLine{seconds(line.at), line.text});
        if (line.text == kLinkOpened) {
            compactCardAccesses(record_.console.back().t);
        }
    });
    board_.frames().sink([this](const board::trace::Frame &f) {
        if (f.kind == FrameKind::status || f.kind == FrameKind::testQuery ||
            f.kind == FrameKind::errorReport) {
            record_.frames.push_back(Frame{seconds(f.at), f.kind, f.mosi});
        } else if (f.kind == FrameKind::unknown) {
            const double t = seconds(f.at);
            if (record_.garbled.empty() || t - lastGarbled_ >= 0.001) {
                record_.garbled.push_back(t);
            }
            lastGarbled_ = t;
            // A request to send the radio could not read begins a transfer of its own all the
            // same: the packets after it are not the last transfer's.
            if (record_.sending.empty() || t - record_.sending.back().last > 1.0) {
                record_.sending.push_back(Sending{.from = t, .last = t});
            }
        } else if (f.kind == FrameKind::rts) {
            record_.sending.push_back(Sending{.from = seconds(f.at), .last = seconds(f.at)});
        } else if ((f.kind == FrameKind::data || f.kind == FrameKind::eof) && !record_.sending.empty()) {
            auto &s = record_.sending.back();
            s.last = seconds(f.at);
            s.packets += f.kind == FrameKind::data ? 1 : 0;
            s.endOfFile = s.endOfFile || f.kind == FrameKind::eof;
        }
    });
    board_.spi().watchLink([this](bool open) {
        if (!open && hooks_.inCutOffWindow && hooks_.inCutOffWindow()) {
            record_.cutOffCloses.push_back(seconds(board_.cpu().now()));
        }
    });
}

// The ledger asks of the card accesses only whether an event of the radio task (from one
// "SPI initialized" to the next) began with one, and a transfer reads the card hundreds of
// times: of the accesses before the line at `linkOpened`, only the first since the line before
// it is kept.
void Recorder::compactCardAccesses(double linkOpened)
{
    auto &a = record_.cardAccesses;
    // The accesses are nanoseconds of run time, the line's time seconds.
    const auto before = [](Nanos at, double t) {
        return static_cast<double>(at) / static_cast<double>(kSecond) < t;
    };
    const auto from = a.begin() + static_cast<std::ptrdiff_t>(compacted_);
    const auto to = std::lower_bound(from, a.end(), linkOpened, before);
    if (to - from > 1) {
        a.erase(from + 1, to);
    }
    compacted_ =
        static_cast<std::size_t>(std::lower_bound(a.begin(), a.end(), linkOpened, before) - a.begin());
}

double Recorder::seconds(Nanos local) const
{
    return static_cast<double>(start_ + local) / static_cast<double>(kSecond);
}

// Rows are only ever added at the log's end: of a card access that wrote, only the rows after
// those known are read, and a log of a hundred megabytes costs no more than one of a few rows.
void Recorder::readRows(double at)
{
    const auto rows = rowsOn(*board_.card(), knownRows_);
    if (!rows) {
        knownRows_ = rowsBySize(*board_.card());
        return;
    }
    for (std::size_t i = 0; i < rows->size(); ++i) {
        const std::string &text = (*rows)[i];
        const std::string path = text.substr(0, text.find('\t'));
        record_.rows.push_back(
            Row{static_cast<int>(knownRows_ + i) + 1, text, path.substr(path.rfind('/') + 1), at});
    }
    knownRows_ += rows->size();
}

PowerUpRecord Recorder::finish(const board::kernel::RunEnd &end, bool runEnds)
{
    using board::kernel::EndReason;
    record_.end = seconds(end.at);
    switch (end.reason) {
        case EndReason::timeLimit:
        case EndReason::idle:
            record_.ended = runEnds ? "run-end" : "power-lost";
            break;
        case EndReason::powerCut:
            record_.ended = "power-lost";
            break;
        default: {
            record_.ended = "stopped";
            std::string message = end.message;
            while (!message.empty() && message.back() == '\n') {
                message.pop_back();
            }
            record_.stopped =
                std::string(board::kernel::toString(end.reason)) + (message.empty() ? "" : ": " + message);
            break;
        }
    }
    // A row written by an access the end cut short.
    if (board_.card() != nullptr && board_.card()->sectorsWritten() != writtenAtSelect_) {
        readRows(record_.end);
    }

    const auto &shots = board_.pulser().shots();
    for (std::size_t i = 0; i < shots.size(); ++i) {
        const auto &s = shots[i];
        Shot shot;
        shot.test = i < testShots_.size() && testShots_[i];
        shot.fired = seconds(s.firedAt);
        shot.started = i < pulseStarts_.size() ? seconds(pulseStarts_[i]) : shot.fired;
        shot.outcome = board::devices::toString(s.outcome);
        shot.writeResult = static_cast<int>(s.result);
        if (!s.file.empty()) {
            shot.file = ShotFile{s.file.substr(s.file.rfind('/') + 1), s.size, s.planned};
        }
        if (s.signalled) {
            shot.completed = seconds(s.doneAt);
        }
        // The first rise of LDO2 in its pulse, up to the next shot's start, that is no forced close.
        const Nanos from = i < pulseStarts_.size() ? pulseStarts_[i] : s.firedAt;
        const Nanos to = i + 1 < pulseStarts_.size() ? pulseStarts_[i + 1] : end.at + 1;
        for (Nanos rise : ldo2Rises_) {
            const bool blip = std::any_of(ldo2Falls_.begin(), ldo2Falls_.end(), [rise](Nanos fall) {
                return fall >= rise && fall - rise < kForcedCloseBlip;
            });
            if (rise > from && rise < to && !blip) {
                shot.ended = seconds(rise);
                break;
            }
        }
        record_.shots.push_back(shot);
    }
    compactCardAccesses(std::numeric_limits<double>::infinity());
    for (const auto &t : board_.radio().transfers()) {
        record_.transfers.push_back(
            // The bytes at the radio: of a file not whole, those its chunks that came carry.
            Transfer{t.name, t.complete ? t.size : std::min<std::uint64_t>(t.size, t.covered), t.complete,
                     t.matchesCard, seconds(t.startedAt), seconds(t.endedAt)});
    }
    record_.linkOpenAtEnd = board_.spi().isOpen();
    return record_;
}

// ---- the ledger ------------------------------------------------------------------------

Ledger compute(const std::vector<PowerUpRecord> &powerUps)
{
    std::vector<Road> roads;
    int number = 0;
    for (const auto &p : powerUps) {
        std::vector<Road> mine;
        for (const auto &s : p.shots) {
            Road r;
            r.number = ++number;
            r.powerUp = &p;
            r.shot = &s;
            mine.push_back(r);
        }
        readPowerUp(mine, p, roads);
        roads.insert(roads.end(), mine.begin(), mine.end());
    }

    Ledger ledger;
    for (auto &r : roads) {
        const Shot &s = *r.shot;
        std::vector<Transfer> sent;
        const Transfer *whole = nullptr;
        if (s.file) {
            bool later = false;
            for (const auto &p : powerUps) {
                later = later || &p == r.powerUp;
                for (const auto &t : p.transfers) {
                    if (!later || t.name != s.file->name || t.started < s.fired) {
                        continue;
                    }
                    sent.push_back(t);
                    if (whole == nullptr && t.complete && t.matchesCard) {
                        whole = &t;
                    }
                }
            }
        }
        if (whole != nullptr) {
            // The radio has the file whole; it is the shot's data whole only when the pulser
            // could write all of it.
            r.verdict = s.writeResult == 0 ? "delivered" : "partial";
            r.why = s.file->name + " reached the radio whole, as the card holds it, at " + at(whole->ended);
            if (r.row == nullptr) {
                for (const auto &row : r.powerUp->rows) {
                    if (row.file == s.file->name) {
                        r.row = &row;
                        break;
                    }
                }
            }
        }
        // What the pulser did, where it explains why nothing of its own went out (after the
        // reason of a report, which comes first; before any other), or what went out of it.
        std::string pulser;
        const std::string refused = "(FatFs result " + std::to_string(s.writeResult) +
                                    (s.writeResult == FR_DENIED ? ", refused: a full card, say)" : ")");
        if (!s.file && s.outcome == "no-file") {
            pulser = "it wrote no file";
        } else if (!s.file && s.writeResult != 0) {
            pulser = "the pulser could not write its file " + refused;
        } else if (s.file && s.writeResult != 0) {
            pulser = "the pulser could write only " + std::to_string(s.file->bytes) +
                     (s.file->planned > 0 ? " of the " + std::to_string(s.file->planned) : std::string()) +
                     " bytes of its file " + refused;
        } else if (s.file && s.file->bytes >= board::devices::Pulser::kOversizeFileSize) {
            pulser = "its file was " + std::to_string(s.file->bytes) + " bytes, above the limit";
        }
        if (!pulser.empty() && (r.verdict == "delivered" || r.verdict == "partial")) {
            r.why += "; " + pulser;
        } else if (!pulser.empty() && r.verdict != "ready-ended" && r.verdict != "cut-off" &&
                   r.verdict != "power-lost" && r.verdict != "under-way") {
            r.why = r.verdict == "reported" ? r.why + "; " + pulser : pulser + "; " + r.why;
        }

        // What of its data the radio has, and whether a frame told it why it has nothing.
        std::string reached = "none";
        if (r.verdict == "delivered") {
            reached = "whole";
        } else if (r.verdict == "partial") {
            reached = "part";
        } else if (r.sentInstead && !s.file.has_value()) {
            reached = "duplicate";
        } else if (r.sentInstead) {
            // Another shot's file in its place: a duplicate when it is no later shot's.
            const bool later = std::any_of(roads.begin(), roads.end(), [&](const Road &o) {
                return o.number > r.number && o.named(*r.sentInstead);
            });
            reached = later ? "none" : "duplicate";
        }
        assert(std::find(kReached.begin(), kReached.end(), reached) != kReached.end());
        // `delivered` is the shot's own data, whole, and nothing else is.
        assert((r.verdict == "delivered") == (reached == "whole"));

        // Every shot leaves with a verdict of the list, and a reason.
        assert(std::find(kVerdicts.begin(), kVerdicts.end(), r.verdict) != kVerdicts.end());
        assert(!r.why.empty());
        ledger.push_back(Entry{.shot = r.number,
                               .test = s.test,
                               .fired = s.fired,
                               .completed = s.completed,
                               .outcome = s.outcome,
                               .file = s.file,
                               .taken = r.taken,
                               .logRow = r.row != nullptr ? std::optional<Row>(*r.row) : std::nullopt,
                               .transfers = std::move(sent),
                               .verdict = r.verdict,
                               .why = r.why,
                               .reached = reached,
                               .told = r.verdict == "reported"});
    }
    return ledger;
}

Counts counts(const Ledger &ledger)
{
    Counts c;
    for (const auto &v : kVerdicts) {
        c.emplace_back(v, 0);
    }
    for (const auto &e : ledger) {
        // compute() gives only verdicts of the list; a ledger read back from JSON may hold another.
        auto it = std::find_if(c.begin(), c.end(), [&e](const auto &vc) { return vc.first == e.verdict; });
        if (it == c.end()) {
            c.emplace_back(e.verdict, 0);
            it = std::prev(c.end());
        }
        ++it->second;
    }
    return c;
}

std::uint64_t count(const Counts &counts, const std::string &verdict)
{
    for (const auto &[v, n] : counts) {
        if (v == verdict) {
            return n;
        }
    }
    return 0;
}

std::vector<Entry> lost(const Ledger &ledger)
{
    std::vector<Entry> out;
    for (const auto &e : ledger) {
        if (e.verdict == "lost") {
            out.push_back(e);
        }
    }
    return out;
}

Counts reachedCounts(const Ledger &ledger)
{
    Counts c;
    for (const auto &r : kReached) {
        c.emplace_back(
            r, std::count_if(ledger.begin(), ledger.end(), [&r](const Entry &e) { return e.reached == r; }));
    }
    return c;
}

Delivery delivery(const Ledger &ledger)
{
    Delivery d;
    for (const auto &e : ledger) {
        ++d.shots;
        if (e.reached == "whole") {
            ++d.whole;
        } else if (e.verdict == "under-way") {
            ++d.underWay;
        } else {
            ++d.never;
            d.untold += e.told ? 0 : 1;
            d.part += e.reached == "part" ? 1 : 0;
            d.duplicates += e.reached == "duplicate" ? 1 : 0;
        }
    }
    return d;
}

std::string headline(const Delivery &d)
{
    const auto n = [](std::uint64_t v) { return std::to_string(v); };
    std::string text =
        n(d.whole) + " of " + n(d.shots) + (d.shots == 1 ? " shot" : " shots") + " reached the radio whole; ";
    if (d.underWay > 0) {
        text += n(d.underWay) + " still under way at the end; ";
    }
    text += n(d.never) + " never did";
    if (d.never > 0) {
        text += " (" + n(d.untold) + " of them without the radio being told)";
    }
    text += "; " + n(d.duplicates) + (d.duplicates == 1 ? " duplicate file" : " duplicate files") + " sent";
    return text;
}

std::string line(const Entry &e)
{
    char head[96];
    std::snprintf(head, sizeof head, "%d %s at %.3f s: ", e.shot, e.test ? "test" : "periodic", e.fired);
    return head + e.verdict + ", " + e.why;
}

// ---- at the process boundary -------------------------------------------------------------

namespace {

template <typename T>
nlohmann::ordered_json orNull(const std::optional<T> &v)
{
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json toJson(const Entry &e)
{
    nlohmann::ordered_json sent = nlohmann::ordered_json::array();
    for (const auto &t : e.transfers) {
        sent.push_back({{"started", t.started},
                        {"ended", t.ended},
                        {"bytes", t.bytes},
                        {"complete", t.complete},
                        {"matches_card", t.matchesCard}});
    }
    nlohmann::ordered_json j;
    j["shot"] = e.shot;
    j["kind"] = e.test ? "test" : "periodic";
    j["fired"] = e.fired;
    j["completed"] = orNull(e.completed);
    j["outcome"] = e.outcome;
    j["file"] = e.file ? nlohmann::ordered_json{{"name", e.file->name},
                                                {"bytes", e.file->bytes},
                                                {"planned", e.file->planned}}
                       : nlohmann::ordered_json(nullptr);
    j["taken"] = orNull(e.taken);
    j["log_row"] = e.logRow ? nlohmann::ordered_json{{"row", e.logRow->row},
                                                     {"text", e.logRow->text},
                                                     {"file", e.logRow->file},
                                                     {"at", e.logRow->at}}
                            : nlohmann::ordered_json(nullptr);
    j["transfers"] = sent;
    j["verdict"] = e.verdict;
    j["reached"] = e.reached;
    j["told"] = e.told;
    j["why"] = e.why;
    return j;
}

nlohmann::ordered_json toJson(const Ledger &ledger)
{
    nlohmann::ordered_json j = nlohmann::ordered_json::array();
    for (const auto &e : ledger) {
        j.push_back(toJson(e));
    }
    return j;
}

nlohmann::ordered_json toJson(const Counts &counts)
{
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const auto &[v, n] : counts) {
        j[v] = n;
    }
    return j;
}

nlohmann::ordered_json toJson(const Delivery &d)
{
    return nlohmann::ordered_json{
        {"shots", d.shots},   {"whole", d.whole}, {"under_way", d.underWay},    {"never", d.never},
        {"untold", d.untold}, {"part", d.part},   {"duplicates", d.duplicates}, {"headline", headline(d)}};
}

Delivery deliveryFromJson(const nlohmann::json &j)
{
    Delivery d;
    if (j.is_object()) {
        d.shots = j.value("shots", std::uint64_t{0});
        d.whole = j.value("whole", std::uint64_t{0});
        d.underWay = j.value("under_way", std::uint64_t{0});
        d.never = j.value("never", std::uint64_t{0});
        d.untold = j.value("untold", std::uint64_t{0});
        d.part = j.value("part", std::uint64_t{0});
        d.duplicates = j.value("duplicates", std::uint64_t{0});
    }
    return d;
}

// Every key toJson writes must be there, of its type; a shot's kind and verdict must be words
// the ledger has (a verdict the judge does not know would pass for a shot accounted for).
Entry entryFromJson(const nlohmann::json &j, const std::string &path)
{
    using fields::need;
    using fields::optional;
    using fields::orElse;
    fields::object(j, path);
    Entry e;
    e.shot = need<int>(j, "shot", path);
    e.test = fields::oneOf(need<std::string>(j, "kind", path), {"periodic", "test"},
                           fields::key(path, "kind")) == "test";
    e.fired = need<double>(j, "fired", path);
    e.completed = optional<double>(j, "completed", path);
    e.outcome = need<std::string>(j, "outcome", path);
    if (const auto *file = fields::present(j, "file")) {
        const std::string at = fields::key(path, "file");
        fields::object(*file, at);
        e.file = ShotFile{need<std::string>(*file, "name", at), need<std::uint64_t>(*file, "bytes", at),
                          orElse<std::uint64_t>(*file, "planned", at, 0)};
    }
    e.taken = optional<double>(j, "taken", path);
    if (const auto *logRow = fields::present(j, "log_row")) {
        const std::string at = fields::key(path, "log_row");
        fields::object(*logRow, at);
        Row row;
        row.row = need<int>(*logRow, "row", at);
        row.text = need<std::string>(*logRow, "text", at);
        row.file = orElse<std::string>(*logRow, "file", at, {});
        row.at = orElse<double>(*logRow, "at", at, 0.0);
        e.logRow = row;
    }
    eachOf(j, "transfers", path, [&](const auto &t, const std::string &at) {
        fields::object(t, at);
        Transfer sent;
        sent.name = e.file ? e.file->name : std::string();
        sent.started = need<double>(t, "started", at);
        sent.ended = need<double>(t, "ended", at);
        sent.bytes = need<std::uint64_t>(t, "bytes", at);
        sent.complete = need<bool>(t, "complete", at);
        sent.matchesCard = need<bool>(t, "matches_card", at);
        e.transfers.push_back(sent);
    });
    e.verdict = fields::oneOf(need<std::string>(j, "verdict", path), kVerdicts, fields::key(path, "verdict"));
    e.why = need<std::string>(j, "why", path);
    e.reached = fields::oneOf(orElse<std::string>(j, "reached", path, "none"), kReached,
                              fields::key(path, "reached"));
    e.told = orElse<bool>(j, "told", path, false);
    return e;
}

Ledger ledgerFromJson(const nlohmann::json &j, const std::string &path)
{
    Ledger ledger;
    for (std::size_t i = 0; i < fields::list(j, path).size(); ++i) {
        ledger.push_back(entryFromJson(j[i], fields::at(path, i)));
    }
    return ledger;
}

Counts countsFromJson(const nlohmann::json &j)
{
    Counts c;
    if (j.is_object()) {
        for (const auto &[v, n] : j.items()) {
            c.emplace_back(v, n.get<std::uint64_t>());
        }
    }
    return c;
}

}  // namespace world::ledger
