/*
 * Prints the outcome of a finished run on stdout as a block of labelled lines, from what was
 * delivered down to the verdict. printSummary reads the RunSummary it is given without changing
 * it, and joins each list into a local string before printing it. Optional parts such as the
 * ledger, the transfers and the frames fall back to an empty value, so a run without them still
 * gets its lines. The delivery and ledger lines are both worded by world::ledger from the same
 * entries.
 */
#include "sim/summary.hpp"

#include <cstdio>
#include <string>

#include "world/card.hpp"
#include "sim/output.hpp"

namespace sim {

namespace {

std::string seconds(double s)
{
    char text[64];
    // The cast drops the fraction before the test for whole days: 172800 gives "2 virtual days",
    // while 90000 falls through to "90000 virtual seconds (25.0 h)".
    if (s >= 86400 && static_cast<long long>(s) % 86400 == 0) {
        long long days = static_cast<long long>(s) / 86400;
        std::snprintf(text, sizeof text, "%lld virtual day%s", days, days == 1 ? "" : "s");
    } else if (s >= 3600) {
        std::snprintf(text, sizeof text, "%.0f virtual seconds (%.1f h)", s, s / 3600);
    } else {
        std::snprintf(text, sizeof text, "%g virtual seconds", s);
    }
    return text;
}

}  // namespace

void printSummary(const RunSummary &j, const Verdict &verdict, const RunFacts &facts, double hostSeconds)
{
    std::printf("\nshotlink-sim: %s build%s, %s in %.1f s\n", facts.build.c_str(),
                facts.cpu == "m4" ? " (its Cortex-M4F image)" : "", seconds(j.virtualSeconds).c_str(),
                hostSeconds);
    // What reached the radio comes first.
    const world::ledger::Delivery delivered =
        world::ledger::delivery(j.ledger.value_or(world::ledger::Ledger{}));
    std::printf("  delivery   %s\n", world::ledger::headline(delivered).c_str());

    const auto s = j.shots.value_or(world::run::ShotCounts{});
    std::printf("  shots      %llu started, %llu completed, %llu timed out, %llu test\n",
                static_cast<unsigned long long>(s.started), static_cast<unsigned long long>(s.completed),
                static_cast<unsigned long long>(s.timedOut), static_cast<unsigned long long>(s.test));

    // Bytes are summed over complete transfers only; a partial one counts in the total of
    // transfers and nowhere else.
    std::uint64_t complete = 0, matching = 0, bytes = 0;
    const auto transferList = j.transfers.value_or(std::vector<world::run::ReceivedFile>{});
    for (const auto &t : transferList) {
        if (t.complete) {
            ++complete;
            bytes += t.bytes;
            if (t.matchesCard) {
                ++matching;
            }
        }
    }
    const std::size_t transfers = transferList.size();
    if (transfers == 0) {
        std::printf("  transfers  none\n");
    } else {
        // Stays as it is when there were transfers but none completed. With 3 transfers, 2
        // complete and 1 of those matching, the text becomes "1 DO NOT match the card".
        std::string matched = "none delivered whole";
        if (complete > 0) {
            matched = matching == complete ? (complete == 1 ? "it matches the card" : "each matches the card")
                                           : std::to_string(complete - matching) + " DO NOT match the card";
        }
        std::printf("  transfers  %llu of %zu complete, %s, %llu bytes delivered\n",
                    static_cast<unsigned long long>(complete), transfers, matched.c_str(),
                    static_cast<unsigned long long>(bytes));
    }

    std::string frames;
    for (const auto &[kind, count] :
         j.frames.value_or(std::vector<std::pair<std::string, std::uint64_t>>{})) {
        // Kinds with a zero count are left out, so "none" stands both for absent frames and for
        // counts that are all zero.
        if (count == 0) {
            continue;
        }
        frames += (frames.empty() ? "" : ", ") + std::to_string(count) + " " + kind;
    }
    std::printf("  frames     %s\n", frames.empty() ? "none" : frames.c_str());

    // The row count being present is what tells a readable log; a log with no rows still prints "0
    // rows".
    if (!j.shotLogRows) {
        std::printf("  shot log   unreadable: %s\n", printable(j.shotLogUnreadable.value_or("?")).c_str());
    } else {
        std::printf("  shot log   %llu row%s in %s\n", static_cast<unsigned long long>(*j.shotLogRows),
                    *j.shotLogRows == 1 ? "" : "s", std::string(world::kShotLogName).c_str());
    }
    if (j.powerUps.size() > 1) {
        std::printf("  power-ups  %zu\n", j.powerUps.size());
    }
    // The list is tested as well as the count because faults[0] is read below.
    if (j.faultCount == 0 || j.faults.empty()) {
        std::printf("  misuse     none\n");
    } else {
        std::printf("  misuse     %llu driver fault%s, the first at %.6f s: %s\n",
                    static_cast<unsigned long long>(j.faultCount), j.faultCount == 1 ? "" : "s",
                    j.faults[0].t, printable(j.faults[0].what).c_str());
    }
    const auto notSimulated = j.notSimulated.value_or(std::vector<std::string>{});
    if (!notSimulated.empty()) {
        std::string keys;
        for (const auto &k : notSimulated) {
            keys += (keys.empty() ? "" : ", ") + k;
        }
        std::printf("  note       this board cannot act on %s yet; the run went on without it\n",
                    keys.c_str());
    }
    const world::ledger::Ledger entries = j.ledger.value_or(world::ledger::Ledger{});
    const world::ledger::Counts counts = world::ledger::counts(entries);
    if (entries.empty()) {
        std::printf("  ledger     no shots\n");
    } else {
        // The label heads the first entry only; the blank head set in the loop has the same 13
        // characters, so later entries and the totals line up under it.
        const char *head = "  ledger     ";
        for (const auto &e : entries) {
            std::printf("%s%s\n", head, printable(world::ledger::line(e)).c_str());
            head = "             ";
        }
        std::string line;
        for (const auto &[v, n] : counts) {
            line += (line.empty() ? "" : ", ") + std::to_string(n) + " " + v;
        }
        std::printf("%s%s\n", head, line.c_str());
    }
    std::string files;
    for (const auto &name : j.outputs) {
        files += (files.empty() ? "" : ", ") + name;
    }
    std::printf("  output     %s/ (%s)\n", facts.out.string().c_str(),
                files.empty() ? "nothing" : files.c_str());
    std::printf("  card       %s\n", facts.card.string().c_str());
    // The judge's words for what the run came to, as for its exit status.
    std::printf("  result     %s\n", printable(verdict.line).c_str());
}

}  // namespace sim
