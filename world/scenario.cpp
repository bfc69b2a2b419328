/*
 * Turns scenario text into a checked Scenario, answers questions about single shots from it, and
 * prints it back as JSON. Text passes checkText first, then the JSON reader with TwiceGiven
 * listening, and then parseScenario hands the sections to their own parse functions. A section or
 * key left out keeps the value its struct starts with, while a wrong one ends the parse with a
 * ScenarioError that names the key by its path. Order matters in places: the explore window is
 * measured against the duration, and a card's size against its format, so those are read first.
 * The pulser's lookups compute from the script, the shot number and the seed alone, so repeating a
 * question gives the same answer.
 */
#include "world/scenario.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>

#include "world/events.hpp"

namespace world {

namespace {

using Json = nlohmann::json;

// The longest run a scenario may ask for: a year of virtual time.
constexpr double kMaxDuration = 366 * 24 * 3600.0;
// Shortest tick: the shot timer's thresholds count ticks, so sub-millisecond ticks only make a
// run slow without showing anything new.
constexpr double kMinTick = 0.001;

// Does not return, which lets outcomeFrom and nextPacketFrom end in a call to it without a return
// value. A tick that is too short reads as: run.json: 'tick' must be at least 0.001 seconds.
[[noreturn]] void fail(const std::string &origin, const std::string &key, const std::string &what)
{
    throw ScenarioError(origin + ": '" + key + "' " + what);
}

// An empty parent stands for the top level and adds no dot: "" and "tick" give "tick", while
// "pulser.shots[0]" and "shot" give "pulser.shots[0].shot".
std::string joinKey(const std::string &parent, const std::string &key)
{
    return parent.empty() ? key : parent + "." + key;
}

// Indexes count from 0, so the second event is "events[1]", even though shot numbers inside the
// lists count from 1.
std::string indexKey(const std::string &parent, std::size_t index)
{
    return parent + "[" + std::to_string(index) + "]";
}

// Every key of `object` must be one of `known`.
void onlyKeys(const std::string &origin, const std::string &path, const Json &object,
              std::initializer_list<const char *> known)
{
    // Json keeps an object's keys sorted, so with several unknown keys the alphabetically first is
    // reported, not the first in the text.
    for (const auto &item : object.items()) {
        bool found = std::any_of(known.begin(), known.end(), [&](const char *k) { return item.key() == k; });
        if (!found) {
            fail(origin, joinKey(path, item.key()), "is not a known key");
        }
    }
}

// Comes before onlyKeys and the lookups by key, so that a number or list in the wrong place is
// reported under its own path. The result refers into `value` and lives no longer than it does.
const Json &objectAt(const std::string &origin, const std::string &path, const Json &value)
{
    if (!value.is_object()) {
        fail(origin, path, "must be an object");
    }
    return value;
}

// Returns a finite number of seconds, at most `max`. zeroAllowed separates delays, which may be 0,
// from lengths that must be positive.
double seconds(const std::string &origin, const std::string &key, const Json &value, bool zeroAllowed,
               double max = kMaxDuration)
{
    if (!value.is_number()) {
        fail(origin, key, "must be a number of seconds");
    }
    double s = value.get<double>();
    // Finiteness is tested on its own because a NaN compares false with everything and would slip
    // through both range checks.
    if (!std::isfinite(s) || s < 0 || (!zeroAllowed && s == 0)) {
        fail(origin, key, zeroAllowed ? "must be 0 or more seconds" : "must be more than 0 seconds");
    }
    if (s > max) {
        // The cast drops the fraction for the message; the default limit prints as 31622400.
        fail(origin, key, "must be at most " + std::to_string(static_cast<long long>(max)) + " seconds");
    }
    return s;
}

// Only JSON integers pass: 3.0 is stored as floating point and refused, and so is an integer too
// large for 64 bits. `unit` only words the message; an empty one leaves out the " of ".
std::uint64_t whole(const std::string &origin, const std::string &key, const Json &value, std::uint64_t min,
                    std::uint64_t max, const char *unit)
{
    // The sign is tested before the unsigned read below, since -1 read as unsigned would become a
    // huge number.
    bool integral =
        value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
    std::uint64_t n = integral ? value.get<std::uint64_t>() : 0;
    // `integral` has to be tested again here: n is 0 for a refused value, which would pass
    // wherever min is 0.
    if (!integral || n < min || n > max) {
        fail(origin, key,
             std::string("must be a whole number") + (unit[0] != '\0' ? " of " : "") + unit + " from " +
                 std::to_string(min) + " to " + std::to_string(max));
    }
    return n;
}

// Strict about the type: 0, 1 and "true" are refused rather than converted.
bool flag(const std::string &origin, const std::string &key, const Json &value)
{
    if (!value.is_boolean()) {
        fail(origin, key, "must be true or false");
    }
    return value.get<bool>();
}

// Compares with toString of the outcomes, so the words accepted here are the ones toJson prints. A
// value that is not a string falls through to the same message as an unknown word.
ShotOutcome outcomeFrom(const std::string &origin, const std::string &key, const Json &value)
{
    if (value.is_string()) {
        const auto s = value.get<std::string>();
        for (ShotOutcome o :
             {ShotOutcome::ok, ShotOutcome::timeout, ShotOutcome::noFile, ShotOutcome::oversize}) {
            if (s == toString(o)) {
                return o;
            }
        }
    }
    fail(origin, key, "must be ok, timeout, no-file or oversize");
}

// pulser.shots: [{"shot": n, "duration": s, "outcome": o, "bytes": n}, ...]
void parseShots(const std::string &origin, const Json &j, PulserScript &p)
{
    if (!j.is_array()) {
        fail(origin, "pulser.shots", "must be a list of {\"shot\": n, ...}, one shot each");
    }
    // A given list replaces what the script held instead of adding to it.
    p.shots.clear();
    for (std::size_t i = 0; i < j.size(); ++i) {
        const std::string path = indexKey("pulser.shots", i);
        const Json &o = objectAt(origin, path, j[i]);
        onlyKeys(origin, path, o, {"shot", "duration", "outcome", "bytes"});
        if (!o.contains("shot")) {
            fail(origin, joinKey(path, "shot"), "is missing: which shot, from 1");
        }
        ShotScript shot;
        shot.shot =
            whole(origin, joinKey(path, "shot"), o["shot"], 1, std::numeric_limits<std::uint32_t>::max(), "");
        // Shot numbers have to be unique because shotScript stops at the first match, so a second
        // entry would silently have no effect.
        for (const auto &other : p.shots) {
            if (other.shot == shot.shot) {
                fail(origin, joinKey(path, "shot"),
                     "lists shot " + std::to_string(shot.shot) + " a second time");
            }
        }
        // Duration, outcome and bytes are optional one by one. One left out stays empty, and the
        // lookups then fall back for that property alone.
        if (o.contains("duration")) {
            shot.duration = seconds(origin, joinKey(path, "duration"), o["duration"], false);
        }
        if (o.contains("outcome")) {
            shot.outcome = outcomeFrom(origin, joinKey(path, "outcome"), o["outcome"]);
        }
        if (o.contains("bytes")) {
            shot.bytes = static_cast<std::uint32_t>(
                whole(origin, joinKey(path, "bytes"), o["bytes"], 1, kLargestShotFile, "bytes"));
        }
        p.shots.push_back(shot);
    }
    // Sorted only after the loop, so that the messages above name positions as the text has them.
    // The lookups do not need the order; it makes toJson list the shots by ascending number.
    std::stable_sort(p.shots.begin(), p.shots.end(),
                     [](const ShotScript &a, const ShotScript &b) { return a.shot < b.shot; });
}

void parsePulser(const std::string &origin, const Json &j, PulserScript &p)
{
    const std::string path = "pulser";
    objectAt(origin, path, j);
    onlyKeys(origin, path, j, {"duration", "sizes", "writes_files", "outcome", "shots"});
    if (j.contains("duration")) {
        p.duration = seconds(origin, "pulser.duration", j["duration"], false);
    }
    if (j.contains("sizes")) {
        // Takes two forms: a list that the shots go through in turn, or a range from which sizeOf
        // draws by seed.
        const Json &s = j["sizes"];
        if (s.is_array()) {
            // An empty list cannot be stored as such, because sizeOf takes empty `sizes` to mean
            // that the range applies.
            if (s.empty()) {
                fail(origin, "pulser.sizes", "must list at least one size");
            }
            p.sizes.clear();
            for (std::size_t i = 0; i < s.size(); ++i) {
                p.sizes.push_back(static_cast<std::uint32_t>(
                    whole(origin, indexKey("pulser.sizes", i), s[i], 1, kLargestShotFile, "bytes")));
            }
        } else if (s.is_object()) {
            onlyKeys(origin, "pulser.sizes", s, {"min", "max"});
            // Clearing the list is what selects the range, since sizeOf prefers a list that is not
            // empty.
            p.sizes.clear();
            if (s.contains("min")) {
                p.sizeMin = static_cast<std::uint32_t>(
                    whole(origin, "pulser.sizes.min", s["min"], 1, kLargestShotFile, "bytes"));
            }
            if (s.contains("max")) {
                p.sizeMax = static_cast<std::uint32_t>(
                    whole(origin, "pulser.sizes.max", s["max"], 1, kLargestShotFile, "bytes"));
            }
            // Checked after both ends are read, so an end given alone is held against the starting
            // value of the other. sizeOf depends on this: its span, max - min + 1, would wrap if
            // max were below min.
            if (p.sizeMax < p.sizeMin) {
                fail(origin, "pulser.sizes.max", "must not be below pulser.sizes.min");
            }
        } else {
            fail(origin, "pulser.sizes",
                 "must be a list of sizes in bytes or {\"min\": bytes, \"max\": bytes}");
        }
    }
    if (j.contains("writes_files")) {
        p.writesFiles = flag(origin, "pulser.writes_files", j["writes_files"]);
    }
    if (j.contains("shots")) {
        parseShots(origin, j["shots"], p);
    }
    if (j.contains("outcome")) {
        const Json &o = j["outcome"];
        // Both are emptied so that at most one form is set: a list goes to `outcomes`, a single
        // word to `allShots`. An empty list leaves neither, and shots without an outcome of their
        // own then count as ok.
        p.outcomes.clear();
        p.allShots.reset();
        if (o.is_array()) {
            for (std::size_t i = 0; i < o.size(); ++i) {
                p.outcomes.push_back(outcomeFrom(origin, indexKey("pulser.outcome", i), o[i]));
            }
        } else {
            p.allShots = outcomeFrom(origin, "pulser.outcome", o);
        }
    }
}

NextPacket nextPacketFrom(const std::string &origin, const Json &value)
{
    // One text serves both failures; the second adds the string that was given.
    const char *what = "must be always, never or refuse-every-N (N a whole number from 1)";
    if (!value.is_string()) {
        fail(origin, "radio.next_packet", what);
    }
    const auto s = value.get<std::string>();
    if (s == "always") {
        return {NextPacket::Kind::always, 0};
    }
    if (s == "never") {
        return {NextPacket::Kind::never, 0};
    }
    const std::string prefix = "refuse-every-";
    // At most 9 digits may follow the prefix, so the largest number is 999999999: std::stoul
    // cannot throw out of range and the cast to a 32-bit unsigned loses nothing.
    if (s.rfind(prefix, 0) == 0 && s.size() > prefix.size() && s.size() <= prefix.size() + 9) {
        const auto digits = s.substr(prefix.size());
        if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            unsigned n = static_cast<unsigned>(std::stoul(digits));
            // Zero falls through to the failure below, so `every` is at least 1 whenever the kind
            // is refuseEvery. Leading zeros are accepted: "refuse-every-03" gives 3, and toJson
            // prints it as "refuse-every-3".
            if (n >= 1) {
                return {NextPacket::Kind::refuseEvery, n};
            }
        }
    }
    fail(origin, "radio.next_packet", std::string(what) + ", not \"" + s + "\"");
}

void parseRadio(const std::string &origin, const Json &j, RadioScript &r)
{
    objectAt(origin, "radio", j);
    onlyKeys(origin, "radio", j,
             {"next_packet", "test_shot", "busy_after_packet", "not_ready_after_frame", "asleep"});
    if (j.contains("next_packet")) {
        r.nextPacket = nextPacketFrom(origin, j["next_packet"]);
    }
    if (j.contains("test_shot")) {
        r.testShot = flag(origin, "radio.test_shot", j["test_shot"]);
    }
    // Both radio delays may be 0, unlike the pulser's duration.
    if (j.contains("busy_after_packet")) {
        r.busyAfterPacket = seconds(origin, "radio.busy_after_packet", j["busy_after_packet"], true);
    }
    if (j.contains("not_ready_after_frame")) {
        r.notReadyAfterFrame =
            seconds(origin, "radio.not_ready_after_frame", j["not_ready_after_frame"], true);
    }
    if (j.contains("asleep")) {
        r.asleep = flag(origin, "radio.asleep", j["asleep"]);
    }
}

// The rule found for "do" decides which other keys fit: "for" may be forbidden, optional or
// required, and "count" is allowed only where the rule names what it counts.
ScenarioEvent eventFrom(const std::string &origin, const std::string &path, const Json &j)
{
    objectAt(origin, path, j);
    onlyKeys(origin, path, j, {"at", "do", "for", "count"});
    if (!j.contains("at")) {
        fail(origin, joinKey(path, "at"), "is missing: when, in virtual seconds");
    }
    if (!j.contains("do")) {
        fail(origin, joinKey(path, "do"), "is missing: what happens");
    }
    ScenarioEvent e;
    e.at = seconds(origin, joinKey(path, "at"), j["at"], true);
    // A "do" that is not a string is treated like an unknown name, so both get the message listing
    // the names that exist.
    const EventRule *rule = j["do"].is_string() ? findEvent(j["do"].get<std::string>()) : nullptr;
    if (rule == nullptr) {
        fail(origin, joinKey(path, "do"), "must be " + eventNames());
    }
    e.kind = rule->kind;
    const std::string name = rule->name;
    if (j.contains("for")) {
        if (rule->forSeconds == Takes::nothing) {
            fail(origin, joinKey(path, "for"), "does not apply to " + name);
        }
        // A required length must be more than 0, while an optional one may be given as 0.
        e.forSeconds = seconds(origin, joinKey(path, "for"), j["for"], rule->forSeconds != Takes::required);
    } else if (rule->forSeconds == Takes::required) {
        fail(origin, joinKey(path, "for"), "is missing: how many seconds " + name + " lasts");
    }
    if (j.contains("count")) {
        if (rule->countOf == nullptr) {
            fail(origin, joinKey(path, "count"), "does not apply to " + name);
        }
        // countOf does two jobs: being set says that the event takes a count, and its text is the
        // unit in the message.
        e.count = static_cast<unsigned>(
            whole(origin, joinKey(path, "count"), j["count"], 1, 1000000, rule->countOf));
    } else if (rule->countOf != nullptr) {
        // An event that can be counted happens once unless told otherwise. For the others e.count
        // keeps its starting value, and toJson does not print it.
        e.count = 1;
    }
    return e;
}

// The card's sizes: what each format's volumes span here.
struct CardSizes {
    // Both bounds are in bytes and inclusive. `text` states the same range for messages, so the
    // three have to change together.
    std::uint64_t min;
    std::uint64_t max;
    const char *text;
};

// The lower bound for fat16 is 8400 sectors of 512 bytes, 4300800 bytes, which is the 4200 KiB of
// the text.
CardSizes cardSizes(CardFormat format)
{
    return format == CardFormat::fat12 ? CardSizes{64 * 1024, 32ull << 20, "64 KiB to 32 MiB"}
                                       : CardSizes{8400ull * 512, 2ull << 30, "4200 KiB to 2 GiB"};
}

// "LOG/SHOT0001.DAT": 8.3 names (1 to 8 characters, optionally a dot and 1 to 3 more) of
// letters, digits and _ - ~ !, separated by "/".
bool cardPath(const std::string &path)
{
    if (path.empty()) {
        return false;
    }
    // Takes one name at a time, with `from` at its first character. A leading, trailing or doubled
    // "/" gives an empty name, which is refused: "LOG/" fails on what follows the slash.
    std::size_t from = 0;
    for (;;) {
        const std::size_t slash = path.find('/', from);
        const std::string name =
            path.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
        // Splits at the first dot, so a second one lands in the extension, where plain() refuses
        // it: "A.B.C" has the extension "B.C". The names "." and ".." fail because their base is
        // empty.
        const std::size_t dot = name.find('.');
        const std::string base = name.substr(0, dot);
        const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
        const auto plain = [](const std::string &part) {
            return std::all_of(part.begin(), part.end(), [](char c) {
                return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-' || c == '~' || c == '!';
            });
        };
        // An extension is only checked when there is a dot. "SHOT" passes without one, while
        // "SHOT." promises an extension and has none.
        if (base.empty() || base.size() > 8 || !plain(base) ||
            (dot != std::string::npos && (ext.empty() || ext.size() > 3 || !plain(ext)))) {
            return false;
        }
        if (slash == std::string::npos) {
            return true;
        }
        from = slash + 1;
    }
}

CardEntry cardEntryFrom(const std::string &origin, const std::string &path, const Json &j)
{
    objectAt(origin, path, j);
    onlyKeys(origin, path, j, {"dir", "file", "bytes", "text", "shot_log", "read_only"});
    CardEntry e;
    const bool dir = j.contains("dir");
    // Equal means that both keys are there or neither is; exactly one has to be.
    if (dir == j.contains("file")) {
        fail(origin, path, "must name either a \"dir\" or a \"file\"");
    }
    const std::string key = dir ? "dir" : "file";
    if (!j[key].is_string() || !cardPath(j[key].get<std::string>())) {
        fail(origin, joinKey(path, key),
             "must be a path of 8.3 names from the root, such as \"LOG/SHOT0001.DAT\" (letters, digits, _ - "
             "~ !)");
    }
    e.path = j[key].get<std::string>();
    const int contents =
        (j.contains("bytes") ? 1 : 0) + (j.contains("text") ? 1 : 0) + (j.contains("shot_log") ? 1 : 0);
    // A directory returns without setting e.kind, so this relies on dir being the kind a CardEntry
    // starts with; parseCard and cardJson read it.
    if (dir) {
        for (const char *k : {"bytes", "text", "shot_log", "read_only"}) {
            if (j.contains(k)) {
                fail(origin, joinKey(path, k), "does not apply to a directory");
            }
        }
        return e;
    }
    // Exactly one kind of contents is wanted: none would leave the file undefined, and two would
    // contradict each other.
    if (contents != 1) {
        fail(origin, path, "must give the file's contents: one of \"bytes\", \"text\" or \"shot_log\"");
    }
    if (j.contains("bytes")) {
        e.kind = CardEntry::Kind::bytes;
        // A file may be empty here, whereas a shot's "bytes" starts from 1.
        e.bytes = static_cast<std::uint32_t>(
            whole(origin, joinKey(path, "bytes"), j["bytes"], 0, kLargestShotFile, "bytes"));
    } else if (j.contains("text")) {
        e.kind = CardEntry::Kind::text;
        if (!j["text"].is_string()) {
            fail(origin, joinKey(path, "text"), "must be a string");
        }
        e.text = j["text"].get<std::string>();
    } else {
        e.kind = CardEntry::Kind::shotLog;
        const Json &rows = j["shot_log"];
        if (!rows.is_array()) {
            fail(origin, joinKey(path, "shot_log"),
                 "must be a list of the rows' paths, such as \"0:/LOG/SHOT0001.DAT\"");
        }
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const std::string row = indexKey(joinKey(path, "shot_log"), i);
            const bool text = rows[i].is_string();
            const std::string value = text ? rows[i].get<std::string>() : std::string();
            // The range test excludes spaces as well as control characters and bytes outside
            // ASCII. The message spells its limit out as 19, the length of its own example, and
            // has to be kept in step with kShotLogPath. An empty list of rows is accepted.
            if (!text || value.empty() || value.size() > kShotLogPath ||
                !std::all_of(value.begin(), value.end(), [](char c) { return c > ' ' && c < 0x7F; })) {
                fail(origin, row,
                     "must be a path of 1 to 19 printable characters, such as \"0:/LOG/SHOT0001.DAT\"");
            }
            e.rows.push_back(value);
        }
    }
    if (j.contains("read_only")) {
        e.readOnly = flag(origin, joinKey(path, "read_only"), j["read_only"]);
    }
    return e;
}

void parseCard(const std::string &origin, const Json &j, CardScript &card)
{
    objectAt(origin, "card", j);
    onlyKeys(origin, "card", j, {"format", "size", "contents"});
    if (j.contains("format")) {
        const Json &f = j["format"];
        // Something other than a string becomes an empty name, which matches neither format and
        // ends in the failure below.
        const std::string name = f.is_string() ? f.get<std::string>() : std::string();
        if (name == toString(CardFormat::fat12)) {
            card.format = CardFormat::fat12;
        } else if (name == toString(CardFormat::fat16)) {
            card.format = CardFormat::fat16;
        } else {
            fail(origin, "card.format", "must be fat12 or fat16");
        }
    }
    // Looked up only once the format is settled, since the size limits belong to it.
    const CardSizes sizes = cardSizes(card.format);
    if (j.contains("size")) {
        // Accepts any 64-bit number here; the check below judges the range for given and assumed
        // sizes alike.
        card.size =
            whole(origin, "card.size", j["size"], 0, std::numeric_limits<std::uint64_t>::max(), "bytes");
    } else if (card.format == CardFormat::fat12) {
        // A fat12 card without a size gets 1 MiB, while a fat16 card keeps the size CardScript
        // starts with.
        card.size = 1024 * 1024;
    }
    // For example, 1000000 bytes is refused for fat12 although it lies in the range, because 64
    // bytes are left over after 1953 sectors; 1048576 is exactly 2048 sectors.
    if (card.size < sizes.min || card.size > sizes.max || card.size % 512 != 0) {
        fail(origin, "card.size",
             std::string("must be whole sectors of 512 bytes, ") + sizes.text + " for " +
                 toString(card.format));
    }
    if (j.contains("contents")) {
        const Json &c = j["contents"];
        if (!c.is_array()) {
            fail(origin, "card.contents", "must be a list of {\"dir\": path} and {\"file\": path, ...}");
        }
        card.contents.clear();
        for (std::size_t i = 0; i < c.size(); ++i) {
            const std::string at = indexKey("card.contents", i);
            CardEntry e = cardEntryFrom(origin, at, c[i]);
            // FAT names ignore case: "log" and "LOG" are one entry.
            const auto same = [](const std::string &a, const std::string &b) {
                // Giving both ends of both strings makes std::equal compare the lengths too, so
                // "LOG" does not match "LOG1".
                return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
                    return std::toupper(static_cast<unsigned char>(x)) ==
                           std::toupper(static_cast<unsigned char>(y));
                });
            };
            // The parent is what stands before the last slash: "LOG" for "LOG/SHOT0001.DAT". An
            // entry in the root has an empty parent, which needs no listing.
            const std::size_t slash = e.path.rfind('/');
            const std::string parent = slash == std::string::npos ? std::string() : e.path.substr(0, slash);
            bool parentListed = parent.empty();
            // One pass over the earlier entries looks for a duplicate and for the parent
            // directory. Only earlier ones count, so a directory must be listed before what lies
            // in it, and the contents can be created in list order.
            for (const auto &earlier : card.contents) {
                if (same(earlier.path, e.path)) {
                    fail(origin, joinKey(at, e.kind == CardEntry::Kind::dir ? "dir" : "file"),
                         "names " + e.path + " a second time");
                }
                parentListed =
                    parentListed || (earlier.kind == CardEntry::Kind::dir && same(earlier.path, parent));
            }
            if (!parentListed) {
                fail(origin, joinKey(at, e.kind == CardEntry::Kind::dir ? "dir" : "file"),
                     "lies in " + parent + ", which no earlier {\"dir\": ...} makes");
            }
            // The move empties e, so it has to come after the last message that uses its path.
            card.contents.push_back(std::move(e));
        }
    }
}

// 20, 12.5: seconds as a reader writes them.
std::string secondsText(double s)
{
    // Whole numbers go through an integer to print "20" rather than "20.0"; the limit of 1e15
    // keeps that cast within range. Others use the JSON writer, which gives "12.5" where
    // std::to_string would give "12.500000".
    return s == std::floor(s) && s < 1e15 ? std::to_string(static_cast<long long>(s))
                                          : nlohmann::json(s).dump();
}

// `duration` is the run's final length, so the caller must have read it already. Without keys the
// window is the whole run, from 0 to the duration.
void parseExplore(const std::string &origin, const Json &j, double duration, ExploreScript &x)
{
    objectAt(origin, "explore", j);
    onlyKeys(origin, "explore", j, {"from", "to", "modes"});
    x.from = j.contains("from") ? seconds(origin, "explore.from", j["from"], true) : 0;
    x.to = j.contains("to") ? seconds(origin, "explore.to", j["to"], false) : duration;
    // A window that would begin at or after the run's end (a `to` of its own or not) names its
    // beginning: that is what is wrong with it.
    if (x.from >= duration) {
        fail(origin, "explore.from", "must be less than the duration, " + secondsText(duration) + " seconds");
    }
    if (x.to <= x.from) {
        fail(origin, "explore.to", "must come after explore.from");
    }
    if (x.to > duration) {
        fail(origin, "explore.to", "must be at most the duration, " + secondsText(duration) + " seconds");
    }
    if (j.contains("modes")) {
        const Json &m = j["modes"];
        std::string names;
        for (std::size_t i = 0; i < kExploreModes.size(); ++i) {
            // Joins the names as a sentence would: commas between them and " or " before the last.
            names += (i == 0 ? "" : i + 1 == kExploreModes.size() ? " or " : ", ") + kExploreModes[i];
        }
        // An empty list is refused because ExploreScript::allows reads empty `modes` as permission
        // for every mode.
        if (!m.is_array() || m.empty()) {
            fail(origin, "explore.modes", "must list at least one of " + names);
        }
        for (std::size_t i = 0; i < m.size(); ++i) {
            const std::string mode = m[i].is_string() ? m[i].get<std::string>() : std::string();
            if (std::find(kExploreModes.begin(), kExploreModes.end(), mode) == kExploreModes.end()) {
                fail(origin, indexKey("explore.modes", i), "must be " + names);
            }
            x.modes.push_back(mode);
        }
    }
}

// Writes the keys that parseCard reads, in a fixed order. The size is always written, so the
// result does not depend on the default that goes with a format.
nlohmann::ordered_json cardJson(const CardScript &card)
{
    nlohmann::ordered_json c;
    c["format"] = toString(card.format);
    c["size"] = card.size;
    auto contents = nlohmann::ordered_json::array();
    for (const auto &e : card.contents) {
        nlohmann::ordered_json o;
        o[e.kind == CardEntry::Kind::dir ? "dir" : "file"] = e.path;
        switch (e.kind) {
            case CardEntry::Kind::dir:
                break;
            case CardEntry::Kind::bytes:
                o["bytes"] = e.bytes;
                break;
            case CardEntry::Kind::text:
                o["text"] = e.text;
                break;
            case CardEntry::Kind::shotLog:
                o["shot_log"] = e.rows;
                break;
        }
        if (e.readOnly) {
            o["read_only"] = true;
        }
        contents.push_back(o);
    }
    c["contents"] = contents;
    return c;
}

// What the JSON reader would accept but a scenario may not be: too large, nested too deep
// (the reader's stack and memory grow with the depth: a file of a hundred million '[' took
// gigabytes), a NUL byte (the reader takes it for the end of the text and ignores what
// follows).
void checkText(const std::string &text, const std::string &origin)
{
    // Repeats the limit of readScenarioText because text can also reach the parser without coming
    // from a file.
    if (text.size() > kLargestScenario) {
        throw ScenarioError(origin + ": larger than " + std::to_string(kLargestScenario) +
                            " bytes, the most a scenario may have");
    }
    const auto nul = text.find('\0');
    if (nul != std::string::npos) {
        throw ScenarioError(origin + ": a NUL byte at byte " + std::to_string(nul) +
                            "; a scenario is JSON text");
    }
    // A single scan without recursion, so the depth of the text costs no stack. Brackets inside
    // strings do not count, and `escaped` keeps a \" from ending the string early.
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // Counts before comparing, so exactly kDeepestScenario levels still pass.
            if (++depth > kDeepestScenario) {
                throw ScenarioError(origin + ": lists and objects nested deeper than " +
                                    std::to_string(kDeepestScenario) + " levels");
            }
        } else if (c == ']' || c == '}') {
            // May go below 0 for text with a stray closing bracket. That does no harm, as the JSON
            // reader stops at the first such bracket.
            --depth;
        }
    }
}

// The first key given twice in one object, as "events[2].at", while the JSON reader goes
// through the text (it would keep the last of the two silently); empty when there is none.
class TwiceGiven {
public:
    // Called by the JSON reader for its events in text order. open_ mirrors the containers being
    // read, innermost last. The result is always true because false would make the reader drop the
    // value.
    bool operator()(int, Json::parse_event_t event, Json &parsed)
    {
        switch (event) {
            case Json::parse_event_t::object_start:
                open_.push_back(Level{true});
                break;
            case Json::parse_event_t::array_start:
                open_.push_back(Level{false});
                break;
            case Json::parse_event_t::key: {
                Level &object = open_.back();
                // The key is stored before path() is called, since path() takes the last part from
                // it.
                object.key = parsed.get<std::string>();
                // Only the first repetition is kept. For {"events": [{}, {"at": 1, "at": 2}]} the
                // empty object moves the list's index to 1, and the second "at" then gives
                // "events[1].at".
                if (std::find(object.keys.begin(), object.keys.end(), object.key) != object.keys.end() &&
                    first_.empty()) {
                    first_ = path();
                }
                object.keys.push_back(object.key);
                break;
            }
            case Json::parse_event_t::object_end:
            case Json::parse_event_t::array_end:
                // The closed container comes off first, so that elementDone counts it as one
                // finished element of the list around it.
                open_.pop_back();
                elementDone();
                break;
            case Json::parse_event_t::value:
                elementDone();
                break;
        }
        return true;
    }
    const std::string &first() const { return first_; }

private:
    struct Level {
        bool object;
        std::vector<std::string> keys = {};
        std::string key = {};
        std::size_t index = 0;
    };
    void elementDone()
    {
        // Only lists count elements; in an object the next key event moves on. The stack is empty
        // once the outermost value ends.
        if (!open_.empty() && !open_.back().object) {
            ++open_.back().index;
        }
    }
    std::string path() const
    {
        std::string p;
        for (const auto &level : open_) {
            p = level.object ? joinKey(p, level.key) : indexKey(p, level.index);
        }
        return p;
    }

    std::vector<Level> open_;
    std::string first_;
};

// A deterministic 64-bit mix (splitmix64's finaliser): the n-th draw of a seed, in any process.
std::uint64_t mix(std::uint64_t z)
{
    // Relies on unsigned arithmetic wrapping at 64 bits. Changing a constant or shift would change
    // the sizes that existing seeds give.
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace

const char *toString(CardFormat format)
{
    return format == CardFormat::fat12 ? "fat12" : "fat16";
}

bool ExploreScript::allows(const std::string &mode) const
{
    return modes.empty() || std::find(modes.begin(), modes.end(), mode) != modes.end();
}

// Returns null when the shot has no entry of its own. The pointer leads into `shots` and holds
// only while that list is unchanged.
const ShotScript *PulserScript::shotScript(std::uint64_t n) const
{
    for (const auto &s : shots) {
        if (s.shot == n) {
            return &s;
        }
    }
    return nullptr;
}

// Empty both for a shot without an entry and for an entry without a duration. It does not fall
// back to the pulser's general duration; that is left to the caller.
std::optional<double> PulserScript::durationOf(std::uint64_t n) const
{
    const ShotScript *own = shotScript(n);
    return own != nullptr ? own->duration : std::nullopt;
}

// The shot's own size comes first, then the list, then the range. `n` counts from 1, as in the
// scenario.
std::uint32_t PulserScript::sizeOf(std::uint64_t n, std::uint64_t seed) const
{
    if (const ShotScript *own = shotScript(n); own != nullptr && own->bytes) {
        return *own->bytes;
    }
    if (!sizes.empty()) {
        // The list repeats: with sizes 10, 20 and 30, shot 5 takes index (5 - 1) % 3 = 1, which is
        // 20.
        return sizes[static_cast<std::size_t>((n - 1) % sizes.size())];
    }
    // Computed in 64 bits so that the + 1, which makes sizeMax itself reachable, cannot overflow.
    // For 1 to 150000 the span is 150000, the remainder runs from 0 to 149999 and the size from 1
    // to 150000.
    const std::uint64_t span = std::uint64_t{sizeMax} - sizeMin + 1;
    // The draw depends on the seed and shot number only, so the order in which sizes are asked for
    // does not change them.
    return static_cast<std::uint32_t>(sizeMin + mix(seed * 0x100000001B3ull + n) % span);
}

ShotOutcome PulserScript::outcomeOf(std::uint64_t n) const
{
    ShotOutcome o = ShotOutcome::ok;
    if (const ShotScript *own = shotScript(n); own != nullptr && own->outcome) {
        o = *own->outcome;
    } else if (allShots) {
        // One outcome for all shots goes before the list. Unlike the sizes, the list does not
        // repeat: shots past its end are ok.
        o = *allShots;
    } else if (n >= 1 && n <= outcomes.size()) {
        o = outcomes[static_cast<std::size_t>(n - 1)];
    }
    // Applied last, so it overrides even a shot's own outcome: ok and oversize both imply a file,
    // and none is written. A timeout stays a timeout.
    if (!writesFiles && (o == ShotOutcome::ok || o == ShotOutcome::oversize)) {
        return ShotOutcome::noFile;
    }
    return o;
}

// For callers without keys of their own: a top-level key the scenario does not know is an error,
// and `none` stays an empty object.
Scenario parseScenario(const std::string &text, const std::string &origin)
{
    nlohmann::json none;
    return parseScenario(text, origin, {}, none);
}

// `extra` names top-level keys that belong to the caller. They are moved to `taken` as they stand,
// without any check of their values.
Scenario parseScenario(const std::string &text, const std::string &origin,
                       const std::vector<std::string> &extra, nlohmann::json &taken)
{
    checkText(text, origin);
    Json j;
    TwiceGiven twice;
    try {
        // Passed by reference because the reader copies its callback; a plain argument would leave
        // `twice` here without what the copy found.
        j = Json::parse(text, std::ref(twice));
    } catch (const Json::exception &e) {
        // Not only syntax: a number too large for a double ("1e400") is out of range.
        std::string what = e.what();
        // Cuts the library's bracketed exception name from a syntax error so that the message
        // starts at "parse error"; other messages are kept whole.
        auto colon = what.find("parse error");
        throw ScenarioError(origin +
                            ": not valid JSON: " + (colon == std::string::npos ? what : what.substr(colon)));
    }
    // Checked before the extra keys are taken out, so a repetition among them is found as well.
    if (!twice.first().empty()) {
        fail(origin, twice.first(), "is given twice");
    }
    if (!j.is_object()) {
        throw ScenarioError(origin + ": must be a JSON object of keys (see docs/scenarios.md)");
    }
    // Starts from an empty object, so nothing from an earlier call remains. The extras have to
    // leave `j` before onlyKeys below, which would refuse them.
    taken = Json::object();
    for (const auto &key : extra) {
        if (j.contains(key)) {
            taken[key] = j[key];
            j.erase(key);
        }
    }
    onlyKeys(origin, "", j,
             {"description", "duration", "seed", "tick", "pulser", "radio", "events", "card", "explore"});
    Scenario s;
    if (j.contains("description")) {
        if (!j["description"].is_string()) {
            fail(origin, "description", "must be a string");
        }
        s.description = j["description"].get<std::string>();
        // One line, shown as it is (the explorer's --list): no line break, no control byte
        // that a terminal would act on.
        for (const char c : s.description) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte == 0x7F) {
                fail(origin, "description",
                     byte == '\n' || byte == '\r' ? "must be one line" : "must hold no control characters");
            }
        }
    }
    if (j.contains("duration")) {
        s.duration = seconds(origin, "duration", j["duration"], false);
        // seconds() only asks for more than 0; this adds the lower limit of a nanosecond.
        if (s.duration < 1e-9) {
            fail(origin, "duration", "must be at least 0.000000001 seconds (a nanosecond)");
        }
    }
    if (j.contains("seed")) {
        s.seed = whole(origin, "seed", j["seed"], 0, std::numeric_limits<std::uint64_t>::max(), "");
    }
    if (j.contains("tick")) {
        // A tick has its own upper limit of an hour in place of the year allowed for other times.
        s.tick = seconds(origin, "tick", j["tick"], false, 3600);
        if (s.tick < kMinTick) {
            fail(origin, "tick", "must be at least 0.001 seconds");
        }
    }
    if (j.contains("pulser")) {
        parsePulser(origin, j["pulser"], s.pulser);
    }
    if (j.contains("radio")) {
        parseRadio(origin, j["radio"], s.radio);
    }
    if (j.contains("events")) {
        const Json &ev = j["events"];
        if (!ev.is_array()) {
            fail(origin, "events", "must be a list of {\"at\": seconds, \"do\": ...}");
        }
        for (std::size_t i = 0; i < ev.size(); ++i) {
            s.events.push_back(eventFrom(origin, indexKey("events", i), ev[i]));
        }
        // Events may be written in any order. The stable sort keeps those at the same time in the
        // order of the text, and sorting after the loop keeps the indexes in messages true to it.
        std::stable_sort(s.events.begin(), s.events.end(),
                         [](const ScenarioEvent &a, const ScenarioEvent &b) { return a.at < b.at; });
    }
    if (j.contains("card")) {
        parseCard(origin, j["card"], s.card);
    }
    if (j.contains("explore")) {
        // Even an empty "explore" object counts as given: it sets the optional, and the window
        // becomes the whole run.
        s.explore.emplace();
        parseExplore(origin, j["explore"], s.duration, *s.explore);
    }
    return s;
}

// The path also serves as the origin, so it begins the messages about the contents.
Scenario readScenario(const std::string &path)
{
    return parseScenario(readScenarioText(path), path);
}

std::string readScenarioText(const std::string &path)
{
    // Takes the error number as an argument instead of reading errno, because a close in between
    // may change it.
    const auto refused = [&path](int error) {
        return ScenarioError("cannot read the scenario " + path + ": " + std::strerror(error));
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw refused(errno);
    }
    std::string text;
    char block[65536];
    for (;;) {
        const ssize_t n = ::read(fd, block, sizeof block);
        // A signal interrupted the read before it delivered anything; reading again loses no data.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            throw refused(error);
        }
        if (n == 0) {
            break;
        }
        text.append(block, static_cast<std::size_t>(n));
        // Checked after every block, so a source without an end cannot fill the memory: at most
        // one block beyond the limit is held.
        if (text.size() > kLargestScenario) {
            ::close(fd);
            throw ScenarioError(path + ": larger than " + std::to_string(kLargestScenario) +
                                " bytes, the most a scenario may have");
        }
    }
    ::close(fd);
    return text;
}

// Prints the settings in effect, including defaults that the text never mentioned, in a fixed key
// order and with the keys parseScenario reads.
nlohmann::ordered_json Scenario::toJson() const
{
    nlohmann::ordered_json j;
    if (!description.empty()) {
        j["description"] = description;
    }
    j["duration"] = duration;
    j["seed"] = seed;
    j["tick"] = tick;
    nlohmann::ordered_json p;
    p["duration"] = pulser.duration;
    // Prints the form that sizeOf would use, list or range, never both.
    if (pulser.sizes.empty()) {
        p["sizes"] = {{"min", pulser.sizeMin}, {"max", pulser.sizeMax}};
    } else {
        p["sizes"] = pulser.sizes;
    }
    p["writes_files"] = pulser.writesFiles;
    // Follows the precedence of outcomeOf; with neither form set, the "ok" below is what it falls
    // back to.
    if (pulser.allShots) {
        p["outcome"] = toString(*pulser.allShots);
    } else if (!pulser.outcomes.empty()) {
        auto list = nlohmann::ordered_json::array();
        for (auto o : pulser.outcomes) {
            list.push_back(toString(o));
        }
        p["outcome"] = list;
    } else {
        p["outcome"] = "ok";
    }
    j["pulser"] = p;
    nlohmann::ordered_json r;
    switch (radio.nextPacket.kind) {
        case NextPacket::Kind::always:
            r["next_packet"] = "always";
            break;
        case NextPacket::Kind::never:
            r["next_packet"] = "never";
            break;
        case NextPacket::Kind::refuseEvery:
            r["next_packet"] = "refuse-every-" + std::to_string(radio.nextPacket.every);
            break;
    }
    r["test_shot"] = radio.testShot;
    r["busy_after_packet"] = radio.busyAfterPacket;
    r["not_ready_after_frame"] = radio.notReadyAfterFrame;
    r["asleep"] = radio.asleep;
    j["radio"] = r;
    // p has already been copied into j, so the shots are added through j; adding them to p here
    // would have no effect.
    if (!pulser.shots.empty()) {
        auto shots = nlohmann::ordered_json::array();
        for (const auto &shot : pulser.shots) {
            nlohmann::ordered_json o;
            o["shot"] = shot.shot;
            if (shot.duration) {
                o["duration"] = *shot.duration;
            }
            if (shot.outcome) {
                o["outcome"] = toString(*shot.outcome);
            }
            if (shot.bytes) {
                o["bytes"] = *shot.bytes;
            }
            shots.push_back(o);
        }
        j["pulser"]["shots"] = shots;
    }
    auto list = nlohmann::ordered_json::array();
    for (const auto &e : events) {
        nlohmann::ordered_json o;
        o["at"] = e.at;
        o["do"] = toString(e.kind);
        // A length of 0 is left out, which also covers events that take none: eventFrom would
        // refuse the key for those.
        if (e.forSeconds > 0) {
            o["for"] = e.forSeconds;
        }
        // The same test as in eventFrom, so a count is printed just where reading it back is
        // allowed.
        if (ruleOf(e.kind).countOf != nullptr) {
            o["count"] = e.count;
        }
        list.push_back(o);
    }
    j["events"] = list;
    // The card, the window and the description only where the scenario gives them: the
    // scenario printed for a run without them reads as it always has.
    if (!(card == CardScript{})) {
        j["card"] = cardJson(card);
    }
    if (explore) {
        nlohmann::ordered_json x;
        x["from"] = explore->from;
        x["to"] = explore->to;
        // Left out when empty, since parseExplore refuses an empty list.
        if (!explore->modes.empty()) {
            x["modes"] = explore->modes;
        }
        j["explore"] = x;
    }
    return j;
}

// Built on the first call and kept until the program ends, so the reference stays valid for
// callers.
const std::string &defaultScenarioText()
{
    // Ten seconds after power-up the first periodic shot starts, and then one every six hours
    // (one hour in the lean and fixed-frame builds). Ten minutes in, the radio signals that it is
    // ready and asks for a test shot.
    static const std::string text = R"({
  "duration": 86400,
  "seed": 1,
  "pulser": { "duration": 3, "sizes": { "min": 1, "max": 150000 } },
  "radio": { "next_packet": "always", "test_shot": true },
  "events": [ { "at": 600, "do": "radio-ready" } ]
})";
    return text;
}

// Goes through the same checks as a file, so a default text that breaks a rule throws here.
Scenario defaultScenario()
{
    return parseScenario(defaultScenarioText(), "the default scenario");
}

}  // namespace world
