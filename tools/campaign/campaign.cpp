/*
 * Checks the text of a campaign and turns it into the fault rates of its days, then draws each
 * day's scenario from those rates. parseCampaign has the scenario part read first, because the
 * limits on the rates depend on the run's duration, and throws at the first key that breaks a
 * rule. drawDay works from the campaign, an index and a calibration alone: it derives a seed for
 * the day, splits it into one stream of draws per kind of fault, and adds events and card contents
 * to a copy of the base scenario. When the campaign asks for SPI failures or radio resets,
 * Calibration::fromSummary must first have digested an undisturbed run of the build; with an empty
 * calibration none are placed. scenarioText gives the day the form in which it is printed and run.
 */
#include "tools/campaign/campaign.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "board/devices/pulser.hpp"
#include "shotlink/radio_builds.hpp"
#include "world/events.hpp"

namespace campaign {

namespace {

using Json = nlohmann::json;

// Seconds in a day: it converts rates to a run's duration and is also the longest a single spell
// may be asked to last.
constexpr double kDay = 86400;
constexpr std::uint64_t kMostDays = 10'000'000;
// Faults a day may expect of each kind: far more than a field sees, and few enough that a
// day's scenario stays within what a scenario file may hold.
constexpr double kMostPerRun = 1000;
constexpr double kMostPerMillion = 100;
// Stays within the six digits of the SH%06u names that drawDay gives the files.
constexpr std::uint32_t kMostLogFiles = 10000;
// Bounds both ends of the range for a partly full card, so the filler files by themselves never
// bring it above 95 percent of its size.
constexpr double kFullest = 0.95;
// The largest file the controller sends: the pulser's oversize file is one byte above it.
constexpr std::uint32_t kLargestSent = board::devices::Pulser::kOversizeFileSize - 1;

// `key` is the path below "campaign", such as "power_cuts.for.min", and the prefix is added here.
// Callers rely on this not returning: the lines after a failed check read the value without asking
// again.
[[noreturn]] void fail(const std::string &origin, const std::string &key, const std::string &what)
{
    throw CampaignError(origin + ": 'campaign." + key + "' " + what);
}

// A misspelt key is refused instead of being ignored, which would leave its fault at rate 0
// without a word. It also proves that `j` is an object, so callers can go on to use contains() and
// [] on it.
void onlyKeys(const std::string &origin, const std::string &path, const Json &j,
              std::initializer_list<const char *> known)
{
    if (!j.is_object()) {
        fail(origin, path, "must be an object");
    }
    for (const auto &item : j.items()) {
        if (std::none_of(known.begin(), known.end(), [&](const char *k) { return item.key() == k; })) {
            fail(origin, path.empty() ? item.key() : path + "." + item.key(), "is not a known key");
        }
    }
}

// Both ends of the range are allowed. The limits in the message are written with %g, so a large
// one comes out rounded to six digits.
double number(const std::string &origin, const std::string &key, const Json &v, double min, double max,
              const std::string &unit)
{
    const auto text = [](double x) {
        char b[32];
        std::snprintf(b, sizeof b, "%g", x);
        return std::string(b);
    };
    // The type is tested first because get<double>() throws on a value that is not a number. The
    // finite test keeps out NaN, which would pass both comparisons.
    if (!v.is_number() || !std::isfinite(v.get<double>()) || v.get<double>() < min || v.get<double>() > max) {
        fail(origin, key, "must be a number of " + unit + " from " + text(min) + " to " + text(max));
    }
    return v.get<double>();
}

// A whole number written as a fraction, such as 3.0, is refused too, since JSON reads it as
// floating point.
std::uint64_t whole(const std::string &origin, const std::string &key, const Json &v, std::uint64_t min,
                    std::uint64_t max, const std::string &unit)
{
    // The sign is tested before the value is read as unsigned: -1 would otherwise turn into
    // 18446744073709551615 and could pass a high limit.
    const bool integral = v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
    if (!integral || v.get<std::uint64_t>() < min || v.get<std::uint64_t>() > max) {
        fail(origin, key,
             "must be a whole number" + (unit.empty() ? std::string() : " of " + unit) + " from " +
                 std::to_string(min) + " to " + std::to_string(max));
    }
    return v.get<std::uint64_t>();
}

// {"min": seconds, "max": seconds}
void secondsRange(const std::string &origin, const std::string &key, const Json &j, double lowest,
                  double &min, double &max)
{
    onlyKeys(origin, key, j, {"min", "max"});
    // Both keys must be known to exist before they are read below, since [] on a const JSON object
    // may not be used with a missing key.
    for (const char *k : {"min", "max"}) {
        if (!j.contains(k)) {
            fail(origin, key + "." + k, "is missing: seconds");
        }
    }
    // `lowest` is either 0, which permits a spell of no length, or a tiny positive number that
    // stands for "more than 0"; the message is worded to match.
    const auto within = [&](const std::string &k, const Json &v) {
        if (!v.is_number() || !std::isfinite(v.get<double>()) || v.get<double>() < lowest ||
            (lowest > 0 && v.get<double>() <= 0) || v.get<double>() > kDay) {
            fail(origin, k,
                 std::string("must be a number of seconds, ") + (lowest > 0 ? "more than 0" : "0 or more") +
                     " and at most 86400");
        }
        return v.get<double>();
    };
    min = within(key + ".min", j["min"]);
    max = within(key + ".max", j["max"]);
    if (max < min) {
        fail(origin, key + ".max", "must not be below " + key + ".min");
    }
}

// {"per_day": n, "for": {"min": s, "max": s}}; `rate` is per_day or per_week.
Spell spell(const std::string &origin, const std::string &key, const Json &j, const char *rate, double days,
            double lowest, double duration)
{
    // `days` is the length of the period that `rate` counts over: 1 for per_day and 7 for
    // per_week.
    const std::string unit = days == 1 ? "times a day" : "times a week";
    onlyKeys(origin, key, j, {rate, "for"});
    Spell s;
    if (!j.contains(rate)) {
        fail(origin, key + "." + rate, "is missing: how many times");
    }
    // Limits the expected count in one run, not the rate itself. In a run of 3600 seconds per_day
    // may go up to 1000 * 86400 / 3600 = 24000, which is 1000 spells expected in that hour;
    // per_week may go up to seven times that.
    const double most = kMostPerRun * days * kDay / duration;
    // Divided by the period, so the rest of the code sees one unit: 14 a week is kept as 2 a day.
    s.perDay = number(origin, key + "." + rate, j[rate], 0, most, unit) / days;
    if (!j.contains("for")) {
        fail(origin, key + ".for", "is missing: {\"min\": seconds, \"max\": seconds}");
    }
    secondsRange(origin, key + ".for", j["for"], lowest, s.forMin, s.forMax);
    return s;
}

double chance(const std::string &origin, const std::string &key, const Json &v)
{
    return number(origin, key, v, 0, 1, "days in one (a chance)");
}

// splitmix64: one stream of 64-bit draws, the same in every process.
class Draws {
public:
    // A Draws is a plain value: a copy goes on from the same state and repeats the same numbers.
    // Each stream must therefore have one user, or be passed on by reference.
    explicit Draws(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next()
    {
        // The state steps by an odd constant, so it visits all 2^64 values before it repeats; the
        // lines below only scramble the state for output.
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Evenly in [0, 1).
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    // Takes one draw even when a equals b, so a range of a single value does not shift the draws
    // that follow.
    double between(double a, double b) { return a + (b - a) * unit(); }
    // unit() stays below 1, so p = 1 always succeeds and p = 0 never does.
    bool chance(double p) { return unit() < p; }
    // For n = 0 the result is 0 and no draw is taken; the test also keeps the division defined.
    std::uint64_t upTo(std::uint64_t n) { return n == 0 ? 0 : next() % n; }  // [0, n)
    // A Poisson count of mean `mean`, as the sum of counts of means of at most 16 (Knuth's
    // product of uniforms for each).
    std::uint64_t poisson(double mean)
    {
        std::uint64_t n = 0;
        // A mean of 40 is handled as 16 + 16 + 8. In one piece a mean of 1000 would need
        // exp(-1000), which is 0 as a double, and the count would then run until the product
        // itself underflowed.
        while (mean > 0) {
            const double part = std::min(mean, 16.0);
            mean -= part;
            const double floor = std::exp(-part);
            double product = unit();
            // Counts how many uniforms can be multiplied before the product falls to the floor.
            // For a part of 0.5 the floor is about 0.607: draws of 0.9, 0.8 and 0.5 give products
            // 0.9, 0.72 and 0.36, so the count grows by 2.
            while (product > floor) {
                ++n;
                product *= unit();
            }
        }
        return n;
    }

private:
    std::uint64_t state_;
};

// One step of the generator used as a hash. Each operation in it can be undone, so two different
// inputs never give the same output.
std::uint64_t mix(std::uint64_t z)
{
    return Draws(z).next();
}

// The streams of a day, one per kind of fault: a kind added later draws from a stream of its
// own and leaves the days of the others as they were.
enum Stream : std::uint64_t { cardRemovals = 1, spi, resets, busy, ready, power, full, logFiles };

// Within a day the streams start from different states because mix() keeps different inputs apart.
// The numbers of the enum are part of the result: renumbering a kind would change its faults in
// every existing campaign.
Draws streamOf(std::uint64_t daySeed, Stream s)
{
    return Draws(mix(daySeed ^ (s * 0xD1B54A32D192ED03ull)));
}

// Microseconds: the printed day reads as a person would write it.
double micro(double s)
{
    // Rounds down and not to the nearest, so a time drawn just before the end of the run is not
    // pushed onto the end: 12.3456789 becomes 12.345678.
    return std::floor(s * 1e6) / 1e6;
}

// Times of a spell in a run of `duration`: each [at, for].
std::vector<std::pair<double, double>> spells(const Spell &s, double duration, Draws d)
{
    std::vector<std::pair<double, double>> out;
    // The rate is scaled to the run: 4 a day in a run of 21600 seconds is a mean of 1. A rate of 0
    // takes no draws.
    const std::uint64_t n = s.perDay > 0 ? d.poisson(s.perDay * duration / kDay) : 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        // Each spell takes two draws, first its start and then its length. The list is in the
        // order drawn, not in time order; spells may overlap, and one may last beyond the end of
        // the run.
        const double at = micro(d.between(0, duration));
        double lasts = micro(d.between(s.forMin, s.forMax));
        // micro() can turn a very short length into 0. Where the campaign demands more than 0
        // seconds the spell becomes one microsecond; power cuts with a minimum of 0 keep their 0.
        if (s.forMin > 0 && lasts <= 0) {
            lasts = 1e-6;
        }
        out.emplace_back(at, lasts);
    }
    return out;
}

// Appends after whatever the scenario already holds, without regard to time; drawDay sorts once at
// the end.
void addEvents(world::Scenario &s, const std::vector<std::pair<double, double>> &times,
               world::ScenarioEvent::Kind kind)
{
    for (const auto &[at, lasts] : times) {
        world::ScenarioEvent e;
        e.at = at;
        e.kind = kind;
        e.forSeconds = lasts;
        s.events.push_back(e);
    }
}

// Compares paths exactly as written, letter case included.
bool holds(const world::CardScript &card, const std::string &path)
{
    return std::any_of(card.contents.begin(), card.contents.end(),
                       [&](const world::CardEntry &e) { return e.path == path; });
}

}  // namespace

Campaign parseCampaign(const std::string &text, const std::string &origin)
{
    Campaign c;
    c.file = origin;
    c.text = text;
    Json taken;
    // The scenario reader deals with all other keys and hands "campaign" back in `taken`. It must
    // run first, because the limits on the rates below use the base scenario's duration.
    c.base = world::parseScenario(text, origin, {"campaign"}, taken);
    if (!taken.contains("campaign")) {
        throw CampaignError(origin +
                            ": 'campaign' is missing: a campaign file is a scenario with a "
                            "\"campaign\" key (docs/scenarios.md, Campaigns)");
    }
    const Json &j = taken["campaign"];
    // Checked here and not left to onlyKeys, which with an empty path would complain about a key
    // called 'campaign.'.
    if (!j.is_object()) {
        throw CampaignError(origin + ": 'campaign' must be an object");
    }
    onlyKeys(origin, "", j,
             {"days", "seed", "builds", "card_removals", "spi_failures", "radio_resets", "busy_line_held",
              "ready_line_held", "power_cuts", "card_partly_full", "log_files"});
    if (!j.contains("days")) {
        fail(origin, "days", "is missing: how many days to run");
    }
    c.days = whole(origin, "days", j["days"], 1, kMostDays, "days");
    // Without a seed the campaign uses 1, not a random one, so two runs of the same file still
    // draw the same days.
    c.seed = j.contains("seed")
                 ? whole(origin, "seed", j["seed"], 0, std::numeric_limits<std::uint64_t>::max(), "")
                 : 1;
    // The list of builds as the messages show it: three builds read as "A, B or C".
    std::string names;
    for (std::size_t i = 0; i < shotlink::kRadioBuilds.size(); ++i) {
        names += std::string(i == 0                                   ? ""
                             : i + 1 == shotlink::kRadioBuilds.size() ? " or "
                                                                      : ", ") +
                 std::string(shotlink::kRadioBuilds[i].name);
    }
    if (j.contains("builds")) {
        const Json &b = j["builds"];
        if (!b.is_array() || b.empty()) {
            fail(origin, "builds", "must list at least one of " + names);
        }
        // The order given is kept, and the first build is the one that --print-day falls back on.
        // A build named twice is refused, since results are keyed by build name.
        for (std::size_t i = 0; i < b.size(); ++i) {
            const std::string key = "builds[" + std::to_string(i) + "]";
            if (!b[i].is_string() || !shotlink::hasRadioBuild(b[i].get<std::string>())) {
                fail(origin, key, "must be " + names);
            }
            if (std::find(c.builds.begin(), c.builds.end(), b[i].get<std::string>()) != c.builds.end()) {
                fail(origin, key, "names " + b[i].get<std::string>() + " a second time");
            }
            c.builds.push_back(b[i].get<std::string>());
        }
    } else {
        for (const auto &b : shotlink::kRadioBuilds) {
            c.builds.emplace_back(b.name);
        }
    }
    const double duration = c.base.duration;
    // Each section is optional. One that is absent leaves its zeros in Faults, and drawDay takes a
    // zero rate or chance to mean that the fault does not occur.
    Faults &f = c.faults;
    if (j.contains("card_removals")) {
        f.cardRemovals = spell(origin, "card_removals", j["card_removals"], "per_day", 1, 1e-9, duration);
    }
    if (j.contains("busy_line_held")) {
        f.busyHeld = spell(origin, "busy_line_held", j["busy_line_held"], "per_day", 1, 1e-9, duration);
    }
    if (j.contains("ready_line_held")) {
        f.readyHeld = spell(origin, "ready_line_held", j["ready_line_held"], "per_day", 1, 1e-9, duration);
    }
    if (j.contains("power_cuts")) {
        // The lowest length is 0 here, unlike the other spells: a cut may bring the power straight
        // back.
        f.powerCuts = spell(origin, "power_cuts", j["power_cuts"], "per_week", 7, 0, duration);
    }
    if (j.contains("spi_failures")) {
        const Json &s = j["spi_failures"];
        onlyKeys(origin, "spi_failures", s, {"per_million_bytes"});
        if (!s.contains("per_million_bytes")) {
            fail(origin, "spi_failures.per_million_bytes", "is missing: failures per million bytes");
        }
        f.spiPerMillion = number(origin, "spi_failures.per_million_bytes", s["per_million_bytes"], 0,
                                 kMostPerMillion, "failures per million bytes");
    }
    if (j.contains("radio_resets")) {
        const Json &s = j["radio_resets"];
        onlyKeys(origin, "radio_resets", s, {"per_transfer"});
        if (!s.contains("per_transfer")) {
            fail(origin, "radio_resets.per_transfer", "is missing: the chance of a reset in a transfer");
        }
        f.resetPerTransfer =
            number(origin, "radio_resets.per_transfer", s["per_transfer"], 0, 1, "resets in one transfer");
    }
    if (j.contains("card_partly_full")) {
        const Json &s = j["card_partly_full"];
        onlyKeys(origin, "card_partly_full", s, {"chance", "full"});
        // Both keys are required. If both are absent the message names "chance".
        if (!s.contains("chance") || !s.contains("full")) {
            fail(origin, std::string("card_partly_full.") + (s.contains("chance") ? "full" : "chance"),
                 "is missing");
        }
        f.fullChance = chance(origin, "card_partly_full.chance", s["chance"]);
        onlyKeys(origin, "card_partly_full.full", s["full"], {"min", "max"});
        const Json &r = s["full"];
        if (!r.contains("min") || !r.contains("max")) {
            fail(origin, "card_partly_full.full", "must give min and max: fractions of the card");
        }
        f.fullMin =
            number(origin, "card_partly_full.full.min", r["min"], 0, kFullest, "the card (a fraction)");
        f.fullMax =
            number(origin, "card_partly_full.full.max", r["max"], 0, kFullest, "the card (a fraction)");
        if (f.fullMax < f.fullMin) {
            fail(origin, "card_partly_full.full.max", "must not be below card_partly_full.full.min");
        }
    }
    if (j.contains("log_files")) {
        const Json &s = j["log_files"];
        onlyKeys(origin, "log_files", s, {"chance", "files", "bytes"});
        if (!s.contains("chance") || !s.contains("files")) {
            fail(origin, std::string("log_files.") + (s.contains("chance") ? "files" : "chance"),
                 "is missing");
        }
        f.logChance = chance(origin, "log_files.chance", s["chance"]);
        onlyKeys(origin, "log_files.files", s["files"], {"min", "max"});
        const Json &r = s["files"];
        if (!r.contains("min") || !r.contains("max")) {
            fail(origin, "log_files.files", "must give min and max: numbers of files");
        }
        // Drawing log files means at least one of them, so the minimum is 1; a day without any is
        // expressed by the chance. The limit of 10000 makes the narrowing cast exact.
        f.logMin = static_cast<std::uint32_t>(
            whole(origin, "log_files.files.min", r["min"], 1, kMostLogFiles, "files"));
        f.logMax = static_cast<std::uint32_t>(
            whole(origin, "log_files.files.max", r["max"], 1, kMostLogFiles, "files"));
        if (f.logMax < f.logMin) {
            fail(origin, "log_files.files.max", "must not be below log_files.files.min");
        }
        // The size is optional and 512 by default; 0 is accepted and makes empty files.
        f.logBytes = s.contains("bytes")
                         ? static_cast<std::uint32_t>(whole(origin, "log_files.bytes", s["bytes"], 0,
                                                            world::kLargestShotFile, "bytes"))
                         : 512;
    }
    return c;
}

Campaign readCampaign(const std::string &path)
{
    // The path serves as the origin too, so it appears in error messages and becomes the
    // campaign's `file`, which identity() records.
    return parseCampaign(world::readScenarioText(path), path);
}

// Only the first transfer of a shot is used, so repeated sends add neither a second window nor
// time to the rate. A summary without a ledger gives no transfers and a rate of 0.
Calibration Calibration::fromSummary(const world::run::RunSummary &summary)
{
    Calibration c;
    double seconds = 0;
    double bytes = 0;
    for (const auto &shot : summary.ledger.value_or(world::ledger::Ledger{})) {
        if (shot.transfers.empty()) {
            continue;
        }
        const auto &first = shot.transfers.front();
        // The start is kept even if the transfer did not complete; only the byte rate below needs
        // complete ones.
        c.transfers.push_back({static_cast<std::uint64_t>(shot.shot), first.started});
        if (first.complete && first.bytes > 0) {
            seconds += first.ended - first.started;
            bytes += static_cast<double>(first.bytes);
        }
    }
    // Total time over total bytes, so long files weigh more than short ones: 1 second for 1000
    // bytes and 2 seconds for 5000 give 3 / 6000 = 0.0005 seconds per byte. With nothing measured
    // the 0 tells drawDay to place no transfer faults.
    c.secondsPerByte = bytes > 0 ? seconds / bytes : 0;
    return c;
}

// The campaign's seed is mixed before the index goes in. With a plain XOR, seed 1 on day 3 and
// seed 2 on day 0 would both give 2 and share a day. Within one campaign no two indexes get the
// same seed.
std::uint64_t daySeed(std::uint64_t campaignSeed, std::uint64_t index)
{
    return mix(mix(campaignSeed) ^ index);
}

// The build enters only through `calibration`, which only the SPI failures and radio resets use.
// Spells, card contents and the seed are therefore equal on all builds of a day, and the builds
// can be compared under the same conditions.
Day drawDay(const Campaign &c, std::uint64_t index, const Calibration &calibration)
{
    using Kind = world::ScenarioEvent::Kind;
    Day day;
    day.index = index;
    day.seed = daySeed(c.seed, index);
    world::Scenario &s = day.scenario;
    s = c.base;
    // Must be set before the transfers are placed, since the sizes of the day's shot files are
    // worked out from this seed.
    s.seed = day.seed;
    s.description = "day " + std::to_string(index) + " of the campaign " + c.file +
                    (c.base.description.empty() ? "" : ": " + c.base.description);
    const double duration = s.duration;
    const Faults &f = c.faults;

    // Streams are picked by kind, so the order of these four lines does not affect what is drawn.
    // The order of the addEvents calls does count: it settles which of two events at the same time
    // comes first.
    const auto removals = spells(f.cardRemovals, duration, streamOf(day.seed, cardRemovals));
    const auto busy = spells(f.busyHeld, duration, streamOf(day.seed, Stream::busy));
    const auto ready = spells(f.readyHeld, duration, streamOf(day.seed, Stream::ready));
    const auto cuts = spells(f.powerCuts, duration, streamOf(day.seed, power));
    addEvents(s, removals, Kind::cardRemove);
    addEvents(s, busy, Kind::busyLineHigh);
    addEvents(s, ready, Kind::readyLineHigh);
    addEvents(s, cuts, Kind::powerCycle);

    // The card: partly full, and /LOG holding files of earlier days.
    double fullness = 0;
    if (Draws d = streamOf(day.seed, full); f.fullChance > 0 && d.chance(f.fullChance)) {
        fullness = d.between(f.fullMin, f.fullMax);
        std::uint64_t held = 0;
        for (const auto &e : s.card.contents) {
            // Counts what the base scenario already puts on the card, so that the filler only
            // makes up the difference.
            held += e.kind == world::CardEntry::Kind::bytes ? e.bytes : e.text.size();
        }
        const auto target = static_cast<std::uint64_t>(fullness * static_cast<double>(s.card.size));
        // Compared before subtracting because the numbers are unsigned. A card of 1000000 bytes at
        // 0.5 with 120000 held needs 380000 more; one already beyond its target gets no filler.
        std::uint64_t fill = target > held ? target - held : 0;
        for (unsigned n = 1; fill > 0; ++n) {
            char name[16];
            std::snprintf(name, sizeof name, "FILL%04u.BIN", n);
            world::CardEntry e;
            e.kind = world::CardEntry::Kind::bytes;
            e.path = name;
            // The filler is cut into files no larger than a shot file may be: if the limit were 4
            // bytes, 10 would become files of 4, 4 and 2.
            e.bytes = static_cast<std::uint32_t>(std::min<std::uint64_t>(fill, world::kLargestShotFile));
            fill -= e.bytes;
            // A file that the base scenario put there under this name is left alone, so no path is
            // listed twice.
            if (!holds(s.card, e.path)) {
                s.card.contents.push_back(e);
            }
        }
    }
    std::uint32_t logFiles = 0;
    if (Draws d = streamOf(day.seed, Stream::logFiles); f.logChance > 0 && d.chance(f.logChance)) {
        // The + 1 makes logMax reachable: for 3 to 5 files upTo(3) gives 0, 1 or 2, hence 3, 4 or
        // 5.
        logFiles = static_cast<std::uint32_t>(f.logMin + d.upTo(std::uint64_t{f.logMax} - f.logMin + 1));
        // The directory goes in ahead of its files, unless the base scenario already has it.
        if (!holds(s.card, "LOG")) {
            world::CardEntry dir;
            dir.path = "LOG";
            s.card.contents.push_back(dir);
        }
        for (std::uint32_t n = 1; n <= logFiles; ++n) {
            char name[24];
            std::snprintf(name, sizeof name, "LOG/SH%06u.DAT", n);
            world::CardEntry e;
            e.kind = world::CardEntry::Kind::bytes;
            e.path = name;
            e.bytes = f.logBytes;
            if (!holds(s.card, e.path)) {
                s.card.contents.push_back(e);
            }
        }
    }

    // SPI failures and radio resets, in the transfers this build would make on the day.
    std::uint64_t spiFailures = 0;
    std::uint64_t resets = 0;
    if (c.needsTransfers() && calibration.secondsPerByte > 0) {
        struct Window {
            double start;
            std::uint32_t bytes;
        };
        std::vector<Window> windows;
        std::uint64_t total = 0;
        for (const auto &t : calibration.transfers) {
            // The size comes from this day's seed, not from the undisturbed day, so a window has
            // the calibrated start but the length of the file this day sends.
            const std::uint32_t bytes = s.pulser.sizeOf(t.shot, s.seed);
            // A file above the largest size is not sent, and a transfer starting after the end
            // never happens, so neither can hold a fault.
            if (t.start < duration && bytes <= kLargestSent) {
                windows.push_back({t.start, bytes});
                total += bytes;
            }
        }
        // Turns a byte offset in a transfer into run time, held just under the end of the run: in
        // 86400 seconds the latest possible time is 86399.999999.
        const auto timeOf = [&](const Window &w, double offsetBytes) {
            return micro(
                std::min(duration * (1 - 1e-12), w.start + offsetBytes * calibration.secondsPerByte));
        };
        Draws r = streamOf(day.seed, Stream::resets);
        // One trial per transfer, so a transfer gets at most one reset, at an evenly drawn byte of
        // it.
        for (const auto &w : windows) {
            if (f.resetPerTransfer > 0 && r.chance(f.resetPerTransfer)) {
                world::ScenarioEvent e;
                e.kind = Kind::radioReady;
                e.at = timeOf(w, r.between(0, w.bytes));
                s.events.push_back(e);
                ++resets;
            }
        }
        Draws d = streamOf(day.seed, spi);
        // The mean follows the bytes of the whole day: 2 per million over 3000000 bytes is a mean
        // of 6 failures.
        spiFailures = total > 0 && f.spiPerMillion > 0
                          ? d.poisson(f.spiPerMillion * static_cast<double>(total) / 1e6)
                          : 0;
        for (std::uint64_t i = 0; i < spiFailures; ++i) {
            // Draws one byte out of all windows laid end to end, so a file twice as long gets
            // twice the failures. With windows of 100 and 50 bytes, 120 passes the first and lands
            // on byte 20 of the second. The walk ends inside the list because `at` is below the
            // total.
            std::uint64_t at = d.upTo(total);
            std::size_t w = 0;
            while (at >= windows[w].bytes) {
                at -= windows[w].bytes;
                ++w;
            }
            world::ScenarioEvent e;
            e.kind = Kind::spiFail;
            e.count = 1;
            e.at = timeOf(windows[w], static_cast<double>(at));
            s.events.push_back(e);
        }
    }
    // Events were added kind by kind and now go into time order. The stable sort keeps those at
    // the same time in the order added, the base scenario's first, so the text of the day is the
    // same wherever it is made.
    std::stable_sort(
        s.events.begin(), s.events.end(),
        [](const world::ScenarioEvent &a, const world::ScenarioEvent &b) { return a.at < b.at; });

    day.faults["card_removals"] = removals.size();
    day.faults["busy_line_held"] = busy.size();
    day.faults["ready_line_held"] = ready.size();
    day.faults["power_cuts"] = cuts.size();
    // Rounded to three decimals for the record only; the card was filled with the exact fraction.
    // Null means the card was not drawn as partly full.
    day.faults["card_partly_full"] = fullness > 0 ? Json(std::round(fullness * 1000) / 1000) : Json(nullptr);
    day.faults["log_files"] = logFiles;
    day.own["spi_failures"] = spiFailures;
    day.own["radio_resets"] = resets;
    return day;
}

std::string scenarioText(const Day &day)
{
    // The printed day and the day a worker runs both come from here, so they agree byte for byte.
    return day.scenario.toJson().dump(2) + "\n";
}

// merge compares this as text, so two slices belong together only if both the file name and the
// contents are the same.
nlohmann::ordered_json identity(const Campaign &c)
{
    nlohmann::ordered_json j;
    j["file"] = c.file;
    j["text"] = c.text;
    return j;
}

}  // namespace campaign
