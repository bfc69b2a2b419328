/*
 * Turns the outcome of one simulated day under one build into a JSON record, gathers a day's
 * records into a line, and folds such lines into running totals, lists of losses and a summary
 * with rates. Data passes between the two halves as JSON alone: dayRecord's output goes under its
 * build's name into the `builds` handed to dayLine, and Tally::add reads the same keys back, so a
 * key renamed on one side must be renamed on the other. The tally needs nothing of the run itself,
 * so lines read back from a file count like fresh ones. Its summary and failure texts can be taken
 * after any number of lines and change nothing.
 */
#include "tools/campaign/results.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace campaign {

namespace {

using OJson = nlohmann::ordered_json;
using Json = nlohmann::ordered_json;

// A key not yet there starts from 0 and is appended, so the keys stand in the order they first
// came. Adding 0 still creates the key, which is how a count of zero gets into the summary.
void bump(OJson &counts, const std::string &key, std::uint64_t n = 1)
{
    counts[key] = (counts.contains(key) ? counts[key].get<std::uint64_t>() : 0) + n;
}

// Makes `text` one word for a POSIX shell. Text made only of the listed characters stays bare;
// everything else, empty text included, goes into single quotes.
std::string quoted(const std::string &text)
{
    if (!text.empty() && std::all_of(text.begin(), text.end(), [](char ch) {
            return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                   std::string("/._-+=:,@").find(ch) != std::string::npos;
        })) {
        return text;
    }
    std::string q = "'";
    for (char ch : text) {
        // A single quote cannot stand inside single quotes, so the word is closed, an escaped
        // quote added and the word opened again: it's becomes 'it'\''s'.
        q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    }
    return q + "'";
}

// Keeps three decimals, halves away from zero: 12.3456 becomes 12.346.
double rounded(double x)
{
    return std::round(x * 1000) / 1000;
}

}  // namespace

// 64-bit FNV-1a over the bytes, as 16 lowercase hex digits with leading zeros. The bytes are taken
// unsigned, since a negative char would be sign-extended and spoil the upper bits; the product
// wraps at 64 bits by design.
std::string textHash(const std::string &text)
{
    std::uint64_t h = 0xCBF29CE484222325ull;
    for (unsigned char ch : text) {
        h = (h ^ ch) * 0x100000001B3ull;
    }
    char b[17];
    std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(h));
    return b;
}

OJson dayRecord(const world::run::RunSummary &summary, int status, const Day &day,
                const std::string &scenarioHash)
{
    namespace ledger = world::ledger;
    OJson r;
    r["status"] = status;
    r["scenario"] = scenarioHash;
    r["spi_failures"] = day.own["spi_failures"];
    r["radio_resets"] = day.own["radio_resets"];
    // A run without a ledger is recorded like a day with no shots.
    const ledger::Ledger shots = summary.ledger.value_or(ledger::Ledger{});
    r["shots"] = shots.size();
    // Every verdict the ledger counts, 0 included, in its order.
    r["verdicts"] = ledger::toJson(ledger::counts(shots));
    // `reached` and `told` by the kinds the day had, in the order they first came; the shots
    // that did not reach the radio whole by their verdict, the cause, and how many of them the
    // radio was told nothing of (a shot still under way at the day's end among them).
    OJson reached = OJson::object();
    OJson told = OJson::object();
    OJson notReached = OJson::object();
    std::uint64_t untold = 0;
    for (const auto &shot : shots) {
        bump(reached, shot.reached);
        bump(told, shot.told ? "yes" : "no");
        if (shot.reached != "whole") {
            bump(notReached, shot.verdict);
            untold += shot.told ? 0 : 1;
        }
    }
    // A day without shots leaves these three keys out, and Tally::add therefore tests for them
    // before reading.
    if (!shots.empty()) {
        r["reached"] = reached;
        r["told"] = told;
        r["not_reached_untold"] = untold;
    }
    // Written even when empty: Tally::add reads this key without a test.
    r["not_reached"] = notReached;
    OJson lost = OJson::array();
    for (const auto &shot : ledger::lost(shots)) {
        OJson l;
        l["shot"] = shot.shot;
        l["why"] = shot.why;
        lost.push_back(l);
    }
    r["lost"] = lost;
    r["aborted"] = summary.aborted ? Json(*summary.aborted) : Json(nullptr);
    if (summary.aborted) {
        r["aborted_by"] = summary.abortedBy.value_or("firmware");
    }
    r["misuse"] = summary.faultCount;
    std::uint64_t mismatched = 0;
    for (const auto &t : summary.transfers.value_or(std::vector<world::run::ReceivedFile>{})) {
        // Only a file that came over completely can count as unlike the card; a partial one is
        // passed over.
        if (t.complete && !t.matchesCard) {
            ++mismatched;
        }
    }
    r["mismatched"] = mismatched;
    return r;
}

// `builds` is an object keyed by build name, with one dayRecord for each build of the campaign,
// because Tally::add looks each of them up by name.
OJson dayLine(const Day &day, const OJson &builds)
{
    OJson line;
    line["day"] = day.index;
    line["seed"] = day.seed;
    line["faults"] = day.faults;
    line["builds"] = builds;
    return line;
}

// Two commands for a shell: the first prints the day's scenario into a file such as
// day-12-<build>.json, and the second runs that file only if the first succeeded.
std::string replayLine(const std::string &file, std::uint64_t day, const std::string &build)
{
    const std::string name = "day-" + std::to_string(day) + "-" + build + ".json";
    return "shotlink-campaign " + quoted(file) + " --print-day " + std::to_string(day) + " --build " + build +
           " > " + name + " && shotlink-sim --build " + build + " --scenario " + name;
}

// The share of `k` in `n` per thousand, with its bounds. `k` must not exceed `n`, or the square
// root below could get a negative argument. With no shots there is no share, so the values are
// null rather than 0.
OJson rate(std::uint64_t k, std::uint64_t n)
{
    OJson r;
    r["shots"] = k;
    if (n == 0) {
        r["per_thousand"] = nullptr;
        r["low"] = nullptr;
        r["high"] = nullptr;
        return r;
    }
    // Wilson's score interval at 95%.
    const double z = 1.959963984540054;
    const double nn = static_cast<double>(n);
    const double p = static_cast<double>(k) / nn;
    const double d = 1 + z * z / nn;
    const double centre = (p + z * z / (2 * nn)) / d;
    // For 0 of 1000, centre and half are both about 0.001913, which gives a low of 0 and a high of
    // 3.827 per thousand: no failure seen still leaves room for some.
    const double half = z / d * std::sqrt(p * (1 - p) / nn + z * z / (4 * nn * nn));
    r["per_thousand"] = rounded(p * 1000);
    // The bounds are clamped because floating-point error can carry them just past 0 or 1.
    r["low"] = rounded(std::max(0.0, centre - half) * 1000);
    r["high"] = rounded(std::min(1.0, centre + half) * 1000);
    return r;
}

// builds_ has one entry for each name in c.builds, at the same index; add and summary rely on that
// pairing.
Tally::Tally(const Campaign &c) : c_(c), builds_(c.builds.size()) {}

// Counts one day for every build, so a line is to be added once. The totals do not depend on the
// order of the lines, but the capped lists and ties among the worst days favour what was added
// first, so days should come in ascending order.
void Tally::add(const Json &line)
{
    ++days_;
    const std::uint64_t day = line["day"].get<std::uint64_t>();
    for (const auto &[key, v] : line["faults"].items()) {
        if (v.is_number()) {
            bump(faults_, key, v.get<std::uint64_t>());
        } else if (!faults_.contains(key)) {
            // A fault whose value is not a number has nothing to sum, but its key is kept at 0 so
            // that the summary still names it.
            faults_[key] = 0;
        }
    }
    // Days of a card partly full count as days.
    if (!line["faults"]["card_partly_full"].is_null()) {
        bump(faults_, "card_partly_full");
    }
    for (std::size_t i = 0; i < c_.builds.size(); ++i) {
        const Json &r = line["builds"][c_.builds[i]];
        Build &b = builds_[i];
        ++b.days;
        const std::uint64_t shots = r["shots"].get<std::uint64_t>();
        b.shots += shots;
        for (const auto &[k, v] : r["verdicts"].items()) {
            bump(b.verdicts, k, v.get<std::uint64_t>());
        }
        for (const char *fact : {"reached", "told"}) {
            // Held in a named value because items() only refers to its object, and a temporary
            // would be gone before the loop ran.
            const Json given = r.value(fact, Json::object());
            for (const auto &[k, v] : given.items()) {
                bump(fact[0] == 'r' ? b.reached : b.told, k, v.get<std::uint64_t>());
            }
        }
        if (r.contains("not_reached_untold")) {
            b.hasTold = true;
            b.untold += r["not_reached_untold"].get<std::uint64_t>();
        }
        std::uint64_t notReached = 0;
        for (const auto &[k, v] : r["not_reached"].items()) {
            bump(b.notReached, k, v.get<std::uint64_t>());
            notReached += v.get<std::uint64_t>();
        }
        // Cannot go below zero: dayRecord enters a shot under at most one cause. 40 shots with 3
        // not reached add 37.
        b.whole += shots - notReached;
        bump(b.faults, "spi_failures", r["spi_failures"].get<std::uint64_t>());
        bump(b.faults, "radio_resets", r["radio_resets"].get<std::uint64_t>());
        const std::string &build = c_.builds[i];
        for (const auto &l : r["lost"]) {
            ++b.lostShots;
            // The count above takes in every loss; only the list is capped, so lost_shots may
            // exceed the entries in `lost`.
            if (b.lost.size() < kListedLosses) {
                OJson e;
                e["day"] = day;
                e["shot"] = l["shot"];
                e["why"] = l["why"];
                e["replay"] = replayLine(c_.file, day, build);
                b.lost.push_back(e);
            }
        }
        if (!r["lost"].empty()) {
            ++b.lostDays;
        }
        const bool aborted = !r["aborted"].is_null();
        b.abortedDays += aborted ? 1 : 0;
        b.misuseDays += r["misuse"].get<std::uint64_t>() > 0 ? 1 : 0;
        b.mismatchDays += r["mismatched"].get<std::uint64_t>() > 0 ? 1 : 0;
        // The exit status alone decides whether a run failed. The record's other fields only
        // supply the reasons, joined by "; ".
        if (r["status"].get<int>() != 0) {
            ++failedRuns_;
            if (failures_.size() < kListedLosses) {
                std::string what;
                for (const auto &l : r["lost"]) {
                    what += (what.empty() ? "" : "; ") + std::string("shot ") +
                            std::to_string(l["shot"].get<int>()) + " lost: " + l["why"].get<std::string>();
                }
                if (aborted) {
                    what +=
                        (what.empty() ? "" : "; ") +
                        world::run::earlyEndVerdict(r["aborted"].dump(), r.value("aborted_by", "firmware"))
                            .reason;
                }
                if (r["misuse"].get<std::uint64_t>() > 0) {
                    what += (what.empty() ? "" : "; ") + std::to_string(r["misuse"].get<std::uint64_t>()) +
                            " driver misuse recorded";
                }
                if (r["mismatched"].get<std::uint64_t>() > 0) {
                    what += (what.empty() ? "" : "; ") +
                            std::to_string(r["mismatched"].get<std::uint64_t>()) + " files unlike the card";
                }
                // A failed run for which the record holds no reason still gets a text, from its
                // status.
                if (what.empty()) {
                    what = "shotlink-sim ended with status " + std::to_string(r["status"].get<int>());
                }
                failures_.push_back("day " + std::to_string(day) + " (" + build + "): " + what +
                                    "; replay: " + replayLine(c_.file, day, build));
            }
        }
        // The worst days: the most shots that did not reach the radio whole, the earliest first.
        const Worst w{day, notReached, shots};
        if (notReached > 0) {
            // Looks for the first entry with strictly fewer such shots, so a tie goes behind the
            // days already there. With 5, 3, 3 in the list, a 4 goes in second place and a 3 at
            // the end; the last entry then drops out if the list is too long.
            auto at = std::find_if(b.worst.begin(), b.worst.end(),
                                   [&](const Worst &o) { return notReached > o.notReached; });
            b.worst.insert(at, w);
            if (b.worst.size() > kWorstDays) {
                b.worst.pop_back();
            }
        }
    }
}

OJson Tally::summary() const
{
    OJson s;
    s["campaign"] = c_.file;
    s["description"] = c_.base.description;
    s["seed"] = c_.seed;
    s["day_seconds"] = c_.base.duration;
    s["campaign_days"] = c_.days;
    s["days"] = days_;
    s["faults"] = faults_;
    std::uint64_t lost = 0;
    OJson builds = OJson::object();
    for (std::size_t i = 0; i < c_.builds.size(); ++i) {
        const Build &b = builds_[i];
        OJson o;
        o["days"] = b.days;
        o["shots"] = b.shots;
        o["reached_whole"] = rate(b.whole, b.shots);
        OJson causes = OJson::object();
        for (const auto &[k, v] : b.notReached.items()) {
            // Each cause is measured against all shots of the build, not against the failed ones,
            // so before rounding these rates and reached_whole add up to 1000.
            causes[k] = rate(v.get<std::uint64_t>(), b.shots);
        }
        o["not_reached"] = causes;
        if (b.hasTold) {
            o["not_reached_untold"] = rate(b.untold, b.shots);
        }
        o["verdicts"] = b.verdicts;
        if (!b.reached.empty()) {
            o["reached"] = b.reached;
        }
        if (!b.told.empty()) {
            o["told"] = b.told;
        }
        o["faults"] = b.faults;
        o["lost_shots"] = b.lostShots;
        o["days_with_lost_shots"] = b.lostDays;
        o["days_aborted"] = b.abortedDays;
        o["days_with_misuse"] = b.misuseDays;
        o["days_with_mismatch"] = b.mismatchDays;
        o["lost"] = b.lost;
        OJson worst = OJson::array();
        for (const auto &w : b.worst) {
            OJson e;
            e["day"] = w.day;
            e["shots"] = w.shots;
            e["not_reached"] = w.notReached;
            e["replay"] = replayLine(c_.file, w.day, c_.builds[i]);
            worst.push_back(e);
        }
        o["worst_days"] = worst;
        builds[c_.builds[i]] = o;
        // Summed over the builds, so a shot lost under two builds on the same day counts twice.
        lost += b.lostShots;
    }
    s["builds"] = builds;
    s["lost_shots"] = lost;
    s["failed_runs"] = failedRuns_;
    s["result"] = failedRuns_ == 0
                      ? std::string("ok")
                      : std::to_string(failedRuns_) + " runs failed, " + std::to_string(lost) + " shots lost";
    return s;
}

// Gives at most `most` texts, plus a closing line when there were more failed runs.
std::vector<std::string> Tally::failures(std::size_t most) const
{
    std::vector<std::string> out(failures_.begin(), failures_.begin() + std::min(most, failures_.size()));
    // Compared with the full count, not with the capped failures_, so runs whose text was never
    // kept are included: 30 failed runs with 5 listed end in "and 25 more".
    if (failedRuns_ > out.size()) {
        out.push_back("and " + std::to_string(failedRuns_ - out.size()) + " more failed runs (summary.json)");
    }
    return out;
}

}  // namespace campaign
