#include "report/report.hpp"

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "board/board.hpp"
#include "board/hostfile.hpp"
#include "board/trace/framelog.hpp"
#include "world/fields.hpp"
#include "world/run.hpp"

// The page with its libraries, built by build-page.mjs and put into the program as it is
// (page_blob.S); it holds the marker @REPORT-DATA@ once, where the run's data goes.
extern "C" {
// The two symbols mark the first byte and the one past the last. The page's length is their
// difference, so no terminating zero is needed.
extern const char shotlink_report_page[];
extern const char shotlink_report_page_end[];
}

namespace report {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using board::costs::kSecond;

// One millisecond: the floor both for the merge gap and for the duration writeReport works with.
constexpr Nanos kFinest = kSecond / 1000;
constexpr std::size_t kLongestText = 400;  // characters of one console line shown
constexpr std::size_t kFaultsShown = 20;
constexpr std::size_t kTransfersListed = 100;  // files named on a page without a ledger
constexpr std::string_view kDataMarker = "@REPORT-DATA@";

// A double cannot hold single nanoseconds once a run is long enough; where they matter, exactTime
// is used instead.
double seconds(Nanos n)
{
    return static_cast<double>(n) / static_cast<double>(kSecond);
}

// Rounds to the nearest nanosecond, because a decimal read as a double can lie just below its
// written value and truncation would then lose one. Zero and negative times give 0.
Nanos nanos(double s)
{
    return s <= 0 ? 0 : static_cast<Nanos>(std::llround(s * static_cast<double>(kSecond)));
}

// A time as [whole seconds, nanoseconds]: exact in the page's numbers for a run of any length.
json exactTime(Nanos at)
{
    // For example, 3 seconds and 5 nanoseconds become [3, 5].
    return json::array({at / kSecond, at % kSecond});
}

// Things close in time drawn as one: an item grows while the next thing begins less than `gap`
// after the item ends. Fed in time order, a lane holds at most duration / gap + 1 items.
class Lane {
public:
    // `count` is the number of things folded in. `bytes` sums whatever weight the caller passes:
    // MOSI bytes for frames, the record's last number for wire lines, 0 for shots.
    struct Item {
        Nanos from;
        Nanos to;
        std::uint64_t count;
        std::uint64_t bytes;
    };

    explicit Lane(Nanos gap) : gap_(gap) {}

    // True when it started a new item.
    bool add(Nanos from, Nanos to, std::uint64_t bytes = 0)
    {
        // With a gap of 10, an item 0 to 5 takes in a thing at 12, as 12 < 15, and becomes 0 to 13
        // if that thing ends at 13. One at 23 then starts a new item, as 23 < 23 fails. A thing
        // that begins before the last item does also starts a new one, so input out of order is
        // not folded backwards.
        if (!items_.empty() && from >= items_.back().from && from < items_.back().to + gap_) {
            Item &last = items_.back();
            // A short thing inside a long item must not pull the item's end back.
            last.to = std::max(last.to, to);
            ++last.count;
            last.bytes += bytes;
            return false;
        }
        items_.push_back(Item{from, to, 1, bytes});
        return true;
    }
    const std::vector<Item> &items() const { return items_; }
    std::uint64_t total() const
    {
        std::uint64_t n = 0;
        for (const auto &i : items_) {
            n += i.count;
        }
        return n;
    }

private:
    Nanos gap_;
    std::vector<Item> items_;
};

// Gives [from, to, count] per item in seconds, with the summed weight as a fourth number when
// `bytes` is set.
json laneJson(const Lane &lane, bool bytes)
{
    json out = json::array();
    for (const auto &i : lane.items()) {
        json item = json::array({seconds(i.from), seconds(i.to), i.count});
        if (bytes) {
            item.push_back(i.bytes);
        }
        out.push_back(std::move(item));
    }
    return out;
}

// What a JSON reader found wrong, without the library's own tag.
std::string withoutTag(const std::string &what)
{
    const auto tag = what.rfind("] ", what.find(']'));
    return what.rfind("[json.exception.", 0) == 0 && tag != std::string::npos ? what.substr(tag + 2) : what;
}

// Runs `read` on line `number` of `file`: what is wrong in the line throws BadInput naming the
// file and the line.
template <typename Read>
void onLine(const fs::path &file, std::uint64_t number, Read &&read)
{
    try {
        read();
    } catch (const nlohmann::json::exception &e) {
        throw BadInput(file.string() + ": line " + std::to_string(number) + ": " + withoutTag(e.what()));
    } catch (const world::fields::Refused &e) {
        throw BadInput(file.string() + ": line " + std::to_string(number) + ": " + e.what());
    }
}

// Each line of a file of the run folder to `take`, read only from a regular file within the
// bounds (board/hostfile.hpp). False when nothing is there; anything else that cannot be read
// whole, or a line whose fields are not of their types, throws BadInput naming the file (and
// the line).
bool eachLine(const fs::path &file, const std::function<void(const std::string &)> &take)
{
    board::hostfile::InputFile in;
    if (const std::string why = in.open(file, kLogBytes); !why.empty()) {
        if (in.missing()) {
            return false;
        }
        throw BadInput(file.string() + ": " + why);
    }
    std::string line;
    while (in.getline(line, kLongestLine)) {
        onLine(file, in.lineNumber(), [&] { take(line); });
    }
    if (!in.why().empty()) {
        throw BadInput(file.string() + ": " + in.why());
    }
    return true;
}

// The cut counts bytes, so it may split a UTF-8 character. pageData dumps with the replace
// handler, which copes with the broken tail instead of throwing.
std::string clip(std::string text)
{
    if (text.size() > kLongestText) {
        text.resize(kLongestText);
        text += "...";
    }
    return text;
}

// Picks the largest unit that gives at least 1: 90 s reads "1.5 min", 2.5 s reads "2.5 s" and the
// finest gap reads "1 ms".
std::string describeSeconds(Nanos n)
{
    char text[64];
    const double s = seconds(n);
    if (s >= 3600) {
        std::snprintf(text, sizeof text, "%.1f h", s / 3600);
    } else if (s >= 60) {
        std::snprintf(text, sizeof text, "%.1f min", s / 60);
    } else if (s >= 1) {
        std::snprintf(text, sizeof text, "%.1f s", s);
    } else {
        std::snprintf(text, sizeof text, "%.0f ms", s * 1000);
    }
    return text;
}

// ---- console.log: "[  seconds ] text" a line

bool consoleLine(const std::string &line, Nanos &at, std::string &text)
{
    // The bracket must be the line's first character; a line without a stamp, such as the rest of
    // a multi-line message, is refused.
    const auto open = line.find('[');
    const auto close = line.find(']');
    if (open != 0 || close == std::string::npos) {
        return false;
    }
    std::size_t start = 1;
    // std::from_chars does not skip blanks, so the padding before the number is stepped over here.
    // It stops by itself at the blank before the closing bracket.
    while (start < close && line[start] == ' ') {
        ++start;
    }
    double s = 0;
    const auto parsed = std::from_chars(line.data() + start, line.data() + close, s);
    if (parsed.ec != std::errc{}) {
        return false;
    }
    at = nanos(s);
    // Skips the bracket and the blank after it: in "[ 1.5 ] x" the bracket is at 6 and the text
    // starts at 8. The size check gives an empty text for a line that ends there, where substr
    // could throw.
    text = line.size() > close + 2 ? line.substr(close + 2) : std::string();
    return true;
}

json consoleItems(const fs::path &file, Nanos gap, std::uint64_t &lines, bool &merged)
{
    lines = 0;
    std::string text;
    Nanos at = 0;
    eachLine(file, [&](const std::string &line) { lines += consoleLine(line, at, text) ? 1 : 0; });
    merged = lines > kConsoleItems;
    struct Item {
        Nanos from, to;
        std::uint64_t count;
        json texts;
    };
    std::vector<Item> items;
    eachLine(file, [&](const std::string &line) {
        if (!consoleLine(line, at, text)) {
            return;
        }
        if (merged && !items.empty() && at >= items.back().from && at < items.back().to + gap) {
            Item &last = items.back();
            last.to = std::max(last.to, at);
            if (last.count++ < kLinesPerItem) {
                last.texts.push_back(json::array({seconds(at), clip(text)}));
            }
            return;
        }
        items.push_back(Item{at, at, 1, json::array({json::array({seconds(at), clip(text)})})});
    });
    json out = json::array();
    for (auto &i : items) {
        out.push_back(json::array({seconds(i.from), seconds(i.to), i.count, std::move(i.texts)}));
    }
    return out;
}

// ---- frames.jsonl: {"t": seconds, "kind": ..., "mosi": hex, "miso": hex} a line. The lines are
// the frame log's own, read without a JSON parser where they have its exact form (a lean year
// holds ten million of them); any other form goes through the parser.

struct FrameFacts {
    // Time, kind and MOSI length are what the frame lanes need; the MISO data is not looked at.
    Nanos at = 0;
    std::string kind;
    std::uint64_t bytes = 0;
};

// Finds the keys by their exact spelling, quotes and colon included. A line written otherwise, say
// with a blank after a colon, fails here and goes to the parser in frameLine. `f` is written after
// the last check, so a refused line leaves it as it was.
bool quickFrame(std::string_view line, FrameFacts &f)
{
    const auto t = line.find("\"t\":");
    const auto k = line.find("\"kind\":\"");
    const auto m = line.find("\"mosi\":\"");
    if (t == std::string_view::npos || k == std::string_view::npos || m == std::string_view::npos) {
        return false;
    }
    double s = 0;
    // 4 is the length of the key "t" with its quotes and colon; the 8 used below is the length of
    // the other two keys with their opening quote.
    if (std::from_chars(line.data() + t + 4, line.data() + line.size(), s).ec != std::errc{}) {
        return false;
    }
    // The next quote is taken as the end of the string, which holds for kinds and hex digits
    // without escapes.
    const auto kindEnd = line.find('"', k + 8);
    const auto mosiEnd = line.find('"', m + 8);
    if (kindEnd == std::string_view::npos || mosiEnd == std::string_view::npos) {
        return false;
    }
    f.at = nanos(s);
    f.kind.assign(line.substr(k + 8, kindEnd - (k + 8)));
    // Two hex digits make a byte: "02ff10" has 6 digits and counts 3.
    f.bytes = (mosiEnd - (m + 8)) / 2;
    return true;
}

bool frameLine(const std::string &line, FrameFacts &f)
{
    if (quickFrame(line, f)) {
        return true;
    }
    const json j = json::parse(line, nullptr, false);
    // With exceptions turned off, a failed parse gives a discarded value, which is not an object,
    // so broken lines end here too. A line without a time cannot be placed and is dropped; a
    // missing kind or MOSI has a default.
    if (!j.is_object() || !j.contains("t") || !j["t"].is_number()) {
        return false;
    }
    f.at = nanos(j["t"].get<double>());
    f.kind = j.value("kind", std::string("?"));
    f.bytes = j.value("mosi", std::string()).size() / 2;
    return true;
}

// ---- wires.jsonl (board/trace/wirelog.hpp)

struct Piece {
    std::string part;
    Nanos from = 0;
    Nanos to = 0;
    // The number from the "P" record, handed to the page unchanged.
    std::uint32_t levels = 0;
    // The piece's "G" and "S" records in file order, their times relative to `from`.
    json events = json::array();
};

// Collects what readWires hands to writeReport. `windows` comes from the "end" records and covers
// the run, while `keptWindows` counts the "W" records that passed the stride, so a window that
// ended without one is missing from the latter.
struct Wires {
    std::uint64_t windows = 0;  // of the whole run
    std::uint64_t keptWindows = 0;
    std::uint64_t stride = 1;
    std::uint64_t pieces = 0;
    json pieceList = json::array();
    json windowList = json::array();
    std::vector<Lane> lines;
    json cardOut = json::array();
    bool present = false;
};

// Field `i` of a wire record `j` tagged `tag`, a whole number in T's range: a negative one, or one
// past the range, is refused by its name ("P.window"), never wrapped into another number.
template <typename T>
T number(const json &j, std::size_t i, const char *tag, const char *name)
{
    return world::fields::as<T>(j[i], world::fields::key(tag, name));
}

// Accepts "s" followed by a number: "s12" gives 12. Other part names give false and leave `k`
// alone, which lets keptLines keep such parts whatever the stride.
bool sampleNumber(const std::string &part, std::uint64_t &k)
{
    if (part.size() < 2 || part[0] != 's') {
        return false;
    }
    return std::from_chars(part.data() + 1, part.data() + part.size(), k).ec == std::errc{};
}

// What the first pass over a wire log finds: the windows numbered over the whole run and the
// limits its power-ups kept to (their "limits" records take precedence over `limits`).
struct LogFacts {
    bool present = false;
    std::uint64_t windows = 0;
    board::trace::WireLimits limits;
};

LogFacts logFacts(const fs::path &file, const board::trace::WireLimits &limits)
{
    LogFacts facts;
    facts.limits = limits;
    facts.present = eachLine(file, [&facts](const std::string &line) {
        if (line.rfind("[\"end\"", 0) != 0 && line.rfind("[\"limits\"", 0) != 0) {
            return;
        }
        const json j = json::parse(line, nullptr, false);
        if (!j.is_array() || j.size() < 3) {
            return;
        }
        if (j[0] == "end") {
            facts.windows = std::max(facts.windows, number<std::uint64_t>(j, 1, "end", "windows"));
            (void)number<Nanos>(j, 2, "end", "at");
        } else if (j.size() >= 8) {
            // Counts and times, each a whole number from 0: a negative one is refused by its
            // name, never read as a limit of 2^64 - 1.
            const auto field = [&j]<typename T>(T &to, std::size_t i, const char *name) {
                to = world::fields::as<T>(j[i], world::fields::key("limits", name));
            };
            auto &l = facts.limits;
            field(l.windows, 1, "most_windows");
            field(l.samplesPerWindow, 2, "samples_per_window");
            field(l.head, 3, "head");
            field(l.tail, 4, "tail");
            field(l.sampleEvents, 5, "sample_events");
            field(l.sampleEvery, 6, "sample_every");
            field(l.quiet, 7, "quiet");
        }
    });
    return facts;
}

// The record's tag: the text between the first two quotes.
std::string_view tagOf(std::string_view line)
{
    // For ["P",7] this gives P. Other shapes give an empty tag. The view points into `line` and is
    // valid no longer than that string is unchanged.
    if (line.size() < 4 || line[0] != '[' || line[1] != '"') {
        return {};
    }
    const auto end = line.find('"', 2);
    return end == std::string_view::npos ? std::string_view{} : line.substr(2, end - 2);
}

// The lines of a wire log that a reader keeps, in order: every record but the pieces (and "W"
// records) of the windows and samples the strides of the whole run leave out. A window's pieces
// wait for its "W" record, which says how many samples it had; a window without one (a power-up
// that ended abruptly) keeps all of its pieces. Each line goes to `take` with its number in the
// file. The numbers of "P" and "W" records are checked here, as they are read.
using TakeLine = std::function<void(const std::string &line, std::uint64_t number)>;

void keptLines(const fs::path &file, const LogFacts &facts, const TakeLine &take)
{
    const std::uint64_t every = board::trace::stride(facts.windows, facts.limits.windows);
    struct Held {
        std::string part;
        std::vector<std::pair<std::string, std::uint64_t>> lines;
    };
    std::vector<Held> held;
    std::uint64_t window = 0;
    bool inPiece = false;
    bool keep = false;
    const auto release = [&](std::optional<std::uint64_t> samples) {
        const std::uint64_t sampleStride =
            samples ? board::trace::stride(*samples, facts.limits.samplesPerWindow) : std::uint64_t{1};
        for (const auto &h : held) {
            std::uint64_t k = 0;
            if (sampleNumber(h.part, k) && k % sampleStride != 0) {
                continue;
            }
            for (const auto &[l, n] : h.lines) {
                take(l, n);
            }
        }
        held.clear();
    };
    std::uint64_t lineNumber = 0;
    eachLine(file, [&](const std::string &line) {
        ++lineNumber;
        const auto tag = tagOf(line);
        if (tag == "P") {
            const json j = json::parse(line, nullptr, false);
            if (!j.is_array() || j.size() < 5) {
                return;
            }
            const auto w = number<std::uint64_t>(j, 1, "P", "window");
            (void)number<Nanos>(j, 3, "P", "from");
            (void)number<std::uint32_t>(j, 4, "P", "levels");
            if (!held.empty() && w != window) {
                release(std::nullopt);
            }
            window = w;
            keep = window % every == 0;
            inPiece = true;
            if (keep) {
                held.push_back(Held{j[2].get<std::string>(), {{line, lineNumber}}});
            }
        } else if (tag == "G" || tag == "S" || tag == "E") {
            if (inPiece && keep) {
                held.back().lines.emplace_back(line, lineNumber);
            }
            inPiece = inPiece && tag != "E";
        } else if (tag == "W") {
            const json j = json::parse(line, nullptr, false);
            if (!j.is_array() || j.size() < 5) {
                return;
            }
            const auto w = number<std::uint64_t>(j, 1, "W", "window");
            (void)number<Nanos>(j, 2, "W", "from");
            (void)number<Nanos>(j, 3, "W", "to");
            const auto samples = number<std::uint64_t>(j, 4, "W", "samples");
            if (w % every != 0) {
                held.clear();
                return;
            }
            release(samples);
            take(line, lineNumber);
        } else {
            take(line, lineNumber);
        }
    });
    release(std::nullopt);
}

// `limits`: what the log keeps to, as its "limits" records say.
Wires readWires(const fs::path &file, Nanos gap, Nanos end, board::trace::WireLimits &limits)
{
    Wires w;
    for (unsigned i = 0; i < board::trace::WireLog::kLines; ++i) {
        w.lines.emplace_back(gap);
    }
    const LogFacts facts = logFacts(file, limits);
    limits = facts.limits;
    w.present = facts.present;
    w.windows = facts.windows;
    w.stride = board::trace::stride(facts.windows, limits.windows);
    if (!facts.present) {
        return w;
    }
    Piece piece;
    std::uint64_t window = 0;
    // A time inside the piece, from its start: one before it would wrap round to a time past any.
    const auto sincePiece = [&piece](const json &j, std::size_t i, const char *tag, const char *name) {
        const Nanos at = number<Nanos>(j, i, tag, name);
        if (at < piece.from) {
            world::fields::refuse(world::fields::key(tag, name), "must not be before its piece begins (" +
                                                                     std::to_string(piece.from) + "), not " +
                                                                     std::to_string(at));
        }
        return at - piece.from;
    };
    keptLines(file, facts, [&](const std::string &line, std::uint64_t lineNumber) {
        onLine(file, lineNumber, [&] {
            const auto tag = tagOf(line);
            const json j = json::parse(line, nullptr, false);
            if (!j.is_array() || j.size() < 2) {
                return;
            }
            if (tag == "P" && j.size() >= 5) {
                window = number<std::uint64_t>(j, 1, "P", "window");
                piece = Piece{};
                piece.part = j[2].get<std::string>();
                piece.from = number<Nanos>(j, 3, "P", "from");
                piece.to = piece.from;
                piece.levels = number<std::uint32_t>(j, 4, "P", "levels");
            } else if (tag == "G" && j.size() >= 4) {
                piece.events.push_back(json::array({sincePiece(j, 1, "G", "at"), j[2], j[3]}));
            } else if (tag == "S" && j.size() >= 5) {
                piece.events.push_back(json::array({sincePiece(j, 1, "S", "at"), j[2], j[3], j[4]}));
            } else if (tag == "E") {
                piece.to = piece.from + sincePiece(j, 1, "E", "to");
                ++w.pieces;
                json o;
                o["w"] = window;
                o["part"] = piece.part;
                o["t0"] = exactTime(piece.from);
                o["end"] = piece.to - piece.from;
                o["lv"] = piece.levels;
                o["ev"] = std::move(piece.events);
                w.pieceList.push_back(std::move(o));
                piece = Piece{};
            } else if (tag == "W" && j.size() >= 5) {
                ++w.keptWindows;
                w.windowList.push_back(json::array({seconds(number<Nanos>(j, 2, "W", "from")),
                                                    seconds(number<Nanos>(j, 3, "W", "to")),
                                                    number<std::uint64_t>(j, 1, "W", "window")}));
            } else if (tag == "L" && j.size() >= 5) {
                const auto index = number<std::uint64_t>(j, 1, "L", "line");
                if (index < w.lines.size()) {
                    w.lines[static_cast<std::size_t>(index)].add(number<Nanos>(j, 2, "L", "from"),
                                                                 number<Nanos>(j, 3, "L", "to"),
                                                                 number<std::uint64_t>(j, 4, "L", "edges"));
                }
            } else if (tag == "card" && j.size() >= 3) {
                const Nanos to = number<Nanos>(j, 2, "card", "to");
                w.cardOut.push_back(
                    json::array({seconds(number<Nanos>(j, 1, "card", "from")), seconds(to == 0 ? end : to)}));
            }
        });
    });
    return w;
}

// ---- the shot ledger

Nanos shotEnd(const world::ledger::Entry &s)
{
    double end = s.fired;
    for (const auto &at : {s.completed, s.taken}) {
        if (at) {
            end = std::max(end, *at);
        }
    }
    for (const auto &t : s.transfers) {
        end = std::max(end, t.ended);
    }
    return nanos(end);
}

// A shot lands either in `list` with its full record or in a count of `bins`; `merged` is the
// number of shots that went into the bins.
struct Shots {
    json list = json::array();
    json bins = json::array();  // [from, to, verdict, count]
    std::size_t merged = 0;
};

Shots shotItems(const world::ledger::Ledger &ledger, Nanos gap)
{
    Shots out;
    const bool tooMany = ledger.size() > kShotItems;
    std::size_t notDelivered = 0;
    for (const auto &s : ledger) {
        notDelivered += s.verdict != "delivered" ? 1 : 0;
    }
    // Over the limit, delivered shots are counted per stretch; the others stay one by one while
    // they fit, as they are the shots a reader looks for.
    const bool mergeOthers = notDelivered > kShotItems;
    std::map<std::string, Lane> lanes;
    for (const auto &s : ledger) {
        const bool merge = tooMany && (s.verdict == "delivered" || mergeOthers);
        if (!merge) {
            out.list.push_back(json(world::ledger::toJson(s)));
            continue;
        }
        ++out.merged;
        auto it = lanes.try_emplace(s.verdict, gap).first;
        const Nanos from = nanos(s.fired);
        it->second.add(from, std::max(from, shotEnd(s)));
    }
    for (const auto &[verdict, lane] : lanes) {
        for (const auto &i : lane.items()) {
            out.bins.push_back(json::array({seconds(i.from), seconds(i.to), verdict, i.count}));
        }
    }
    return out;
}

std::string pageData(const json &data)
{
    std::string text = data.dump(-1, ' ', false, json::error_handler_t::replace);
    // The data sits in a script element, where the browser looks for "</script" and for "<!--"
    // and "<script" (which together make it read on past the element's end), whatever JSON
    // means there. No '<' reaches the page as itself: it and '>' and '&' become \u escapes,
    // which occur only inside JSON strings, so the text still parses to the same data; so do
    // U+2028 and U+2029, which a script reading the text as JavaScript would take as line ends.
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '<') {
            out += "\\u003c";
        } else if (c == '>') {
            out += "\\u003e";
        } else if (c == '&') {
            out += "\\u0026";
        } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
                   (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

// Gives the gap below which things are merged, chosen so that a lane holds about kLaneItems items
// at most. Were that 2000, a run of one hour would get 1.8 s. Short runs stop at kFinest.
Nanos resolution(Nanos duration)
{
    return std::max<Nanos>(kFinest, duration / static_cast<Nanos>(kLaneItems));
}

// Just the resolution depends on the duration; the other limits keep the defaults of WireLimits.
board::trace::WireLimits wireLimits(Nanos duration)
{
    board::trace::WireLimits limits;
    limits.resolution = resolution(duration);
    return limits;
}

void compactWireLog(const fs::path &file)
{
    const LogFacts facts = logFacts(file, wireLimits(kSecond));
    if (!facts.present) {
        return;
    }
    const fs::path part = file.string() + ".part";
    {
        board::hostfile::NewFileStream out(part);
        keptLines(file, facts, [&out](const std::string &line, std::uint64_t) { out << line << '\n'; });
        if (!out.close()) {
            throw std::runtime_error("cannot write " + part.string() + ": " + std::strerror(out.error()));
        }
    }
    std::error_code ec;
    fs::rename(part, file, ec);
    if (ec) {
        throw std::runtime_error("cannot write " + file.string() + ": " + ec.message());
    }
}

// Writes the "card" record readWires understands, in whole nanoseconds. A `to` of 0 means the card
// was not put back.
std::string cardRecord(Nanos from, Nanos to)
{
    return "[\"card\"," + std::to_string(from) + "," + std::to_string(to) + "]\n";
}

void writeReport(const fs::path &dir, const json &summary, const Origin &origin)
{
    writeReport(dir, world::run::summaryFromJson(ojson(summary)), origin);
}

world::run::RunSummary readSummary(const fs::path &dir)
{
    const fs::path file = dir / "summary.json";
    board::hostfile::InputFile in;
    if (const std::string why = in.open(file, kSummaryBytes); !why.empty()) {
        throw BadInput(in.missing() ? "no summary.json in " + dir.string() : file.string() + ": " + why);
    }
    const std::string text = in.readAll();
    if (!in.why().empty()) {
        throw BadInput(file.string() + ": " + in.why());
    }
    const ojson summary = ojson::parse(text, nullptr, false);
    if (summary.is_discarded()) {
        throw BadInput(file.string() + ": is not JSON");
    }
    if (!summary.is_object()) {
        throw BadInput(file.string() + ": is not a JSON object");
    }
    try {
        return world::run::summaryFromJson(summary);
    } catch (const world::fields::Refused &e) {
        throw BadInput(file.string() + ": " + e.what());
    }
}

void writeReport(const fs::path &dir, const world::run::RunSummary &summary, const Origin &origin)
{
    const Nanos duration = std::max<Nanos>(nanos(summary.virtualSeconds), kFinest);
    const Nanos gap = resolution(duration);
    board::trace::WireLimits limits = wireLimits(duration);

    ojson data;
    data["format"] = 1;
    data["program"] = origin.program;
    data["build"] = summary.build;
    data["virtual_seconds"] = seconds(duration);
    data["resolution"] = seconds(gap);

    // The run's verdict is the judge's; the page only shows it.
    const world::run::Verdict verdict = origin.verdict ? *origin.verdict : world::run::judge(summary);
    data["exit_status"] = verdict.status;
    data["result"] = verdict.result();
    data["reason"] = verdict.reason;
    data["extra"] = origin.extra;
    // Embedded as the summary.json of the run reads (keys in order of name).
    const auto asRead = [](const ojson &j) { return json(j); };
    const auto parts = asRead(world::run::toJson(summary));
    data["verdicts"] = summary.ledger ? parts["ledger_counts"] : json(nullptr);
    if (summary.ledger) {
        data["delivery"] = parts["delivery"];
    }
    if (summary.shots) {
        data["shots"] = parts["shots"];
    }
    if (summary.frames) {
        data["frames"] = parts["frames"];
    }
    if (summary.shotLogKnown) {
        data["shot_log_rows"] = parts["shot_log_rows"];
    }
    if (summary.notSimulated) {
        data["not_simulated"] = parts["not_simulated"];
    }
    if (summary.transfers) {
        std::uint64_t complete = 0, matching = 0, bytes = 0;
        json listed = json::array();
        for (std::size_t i = 0; i < summary.transfers->size(); ++i) {
            const auto &t = (*summary.transfers)[i];
            if (t.complete) {
                ++complete;
                bytes += t.bytes;
                matching += t.matchesCard ? 1 : 0;
            }
            if (listed.size() < kTransfersListed) {
                listed.push_back(parts["transfers"][i]);
            }
        }
        data["transfer_counts"] = {{"total", summary.transfers->size()},
                                   {"complete", complete},
                                   {"matching", matching},
                                   {"bytes", bytes}};
        data["transfers"] = std::move(listed);
    }
    json faults = json::array();
    for (std::size_t i = 0; i < summary.faults.size() && faults.size() < kFaultsShown; ++i) {
        faults.push_back(parts["faults"][i]);
    }
    data["fault_count"] = summary.faultCount;
    data["faults"] = faults;

    json power = json::array();
    for (const auto &p : summary.powerUps) {
        power.push_back(json::array({p.start, p.end, p.index, p.ended}));
    }
    data["power"] = power;

    json notes = json::array();
    char text[256];

    // Shots, from the ledger when the run has one.
    const bool hasLedger = summary.ledger.has_value();
    data["ledger"] = hasLedger;
    Shots shots = shotItems(summary.ledger.value_or(world::ledger::Ledger{}), gap);
    if (shots.merged > 0) {
        std::snprintf(
            text, sizeof text,
            "shots: %zu of the %zu shots are counted per stretch, not drawn one by one (shots of one "
            "verdict less than %s apart are one bar); the others are drawn each",
            shots.merged, summary.ledger->size(), describeSeconds(gap).c_str());
        notes.push_back(text);
    }
    data["shot_list"] = std::move(shots.list);
    data["shot_bins"] = std::move(shots.bins);

    // Console lines.
    std::uint64_t lines = 0;
    bool mergedLines = false;
    data["console"] = consoleItems(dir / "console.log", gap, lines, mergedLines);
    data["console_lines"] = lines;
    if (mergedLines) {
        std::snprintf(
            text, sizeof text,
            "console: %llu lines, more than %zu: lines less than %s apart are one mark, which shows its "
            "first %zu lines word for word (console.log has them all)",
            static_cast<unsigned long long>(lines), kConsoleItems, describeSeconds(gap).c_str(),
            kLinesPerItem);
        notes.push_back(text);
    }

    // Frames, per kind.
    std::map<std::string, Lane> kinds;
    std::uint64_t frames = 0;
    {
        FrameFacts f;
        eachLine(dir / "frames.jsonl", [&](const std::string &line) {
            if (!frameLine(line, f)) {
                return;
            }
            ++frames;
            kinds.try_emplace(f.kind, gap).first->second.add(f.at, f.at, f.bytes);
        });
    }
    ojson frameLanes = ojson::object();
    // The kinds in the order of a shot's road, the rest (unknown frames) after them.
    for (const auto &kind : board::trace::kFrameKinds) {
        const std::string k(kind.name);
        if (auto it = kinds.find(k); kind.kind != board::trace::FrameKind::unknown && it != kinds.end()) {
            frameLanes[k] = laneJson(it->second, true);
            kinds.erase(it);
        }
    }
    for (const auto &[k, lane] : kinds) {
        frameLanes[k] = laneJson(lane, true);
    }
    data["frame_lanes"] = std::move(frameLanes);
    data["frame_count"] = frames;
    std::snprintf(
        text, sizeof text,
        "frames: %llu frames; frames of one kind less than %s apart are one bar, with their count and "
        "bytes (frames.jsonl has every frame)",
        static_cast<unsigned long long>(frames), describeSeconds(gap).c_str());
    notes.push_back(text);

    // The lines, the card and the wires.
    Wires wires = readWires(dir / "wires.jsonl", gap, duration, limits);
    const auto names = board::Board::wireNames();
    ojson lineLanes = ojson::object();
    for (unsigned i = 0; i < wires.lines.size(); ++i) {
        lineLanes[names[i]] = laneJson(wires.lines[i], true);
    }
    data["wires_recorded"] = wires.present;
    data["line_names"] =
        std::vector<std::string>(names.begin(), names.begin() + board::trace::WireLog::kLines);
    data["line_lanes"] = std::move(lineLanes);
    data["card_out"] = std::move(wires.cardOut);
    data["pieces"] = std::move(wires.pieceList);
    data["wire_windows"] = std::move(wires.windowList);
    data["wire_stats"] = {{"windows", wires.windows},
                          {"kept", wires.keptWindows},
                          {"stride", wires.stride},
                          {"pieces", wires.pieces},
                          {"head", limits.head},
                          {"tail", limits.tail},
                          {"sample_every", seconds(limits.sampleEvery)},
                          {"sample_events", limits.sampleEvents},
                          {"samples_per_window", limits.samplesPerWindow},
                          {"most_windows", limits.windows},
                          {"quiet", seconds(limits.quiet)}};
    if (wires.present) {
        std::snprintf(
            text, sizeof text,
            "lines: a line's high stretches less than %s apart are one bar, with the count of its edges",
            describeSeconds(gap).c_str());
        notes.push_back(text);
        std::snprintf(
            text, sizeof text,
            "wires: %llu windows of wire activity (split where the wires rest %s); %llu kept (every "
            "%llu-th), "
            "each with its first %zu and last %zu events and %zu events every %s between (at most %zu "
            "such samples)",
            static_cast<unsigned long long>(wires.windows), describeSeconds(limits.quiet).c_str(),
            static_cast<unsigned long long>(wires.keptWindows), static_cast<unsigned long long>(wires.stride),
            limits.head, limits.tail, limits.sampleEvents, describeSeconds(limits.sampleEvery).c_str(),
            limits.samplesPerWindow);
        notes.push_back(text);
    }
    data["notes"] = std::move(notes);

    const std::string_view page(shotlink_report_page,
                                static_cast<std::size_t>(shotlink_report_page_end - shotlink_report_page));
    const auto marker = page.find(kDataMarker);
    if (marker == std::string_view::npos) {
        throw std::runtime_error("the report page has no place for the data");
    }
    const fs::path target = dir / "report.html";
    const fs::path part = dir / "report.html.part";
    {
        board::hostfile::NewFileStream out(part);
        const bool made = out.good();  // the part is ours: it may go again
        out.write(page.data(), static_cast<std::streamsize>(marker));
        const std::string body = pageData(data);
        out.write(body.data(), static_cast<std::streamsize>(body.size()));
        const auto rest = page.substr(marker + kDataMarker.size());
        out.write(rest.data(), static_cast<std::streamsize>(rest.size()));
        if (!out.close()) {
            const int error = out.error();
            if (made) {
                std::error_code ignored;
                fs::remove(part, ignored);
            }
            throw std::runtime_error("cannot write " + part.string() + ": " + std::strerror(error));
        }
    }
    std::error_code ec;
    fs::rename(part, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(part, ignored);
        throw std::runtime_error("cannot write " + target.string() + ": " + ec.message());
    }
}

}  // namespace report
