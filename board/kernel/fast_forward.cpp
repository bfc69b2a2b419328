// Fast-forward's detector: the contract and how it finds loops are in fast_forward.hpp.
#include "board/kernel/fast_forward.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace board::kernel {

namespace {

std::uint64_t load(volatile void *address, unsigned size)
{
    switch (size) {
        case 1:
            return *static_cast<volatile std::uint8_t *>(address);
        case 2:
            return *static_cast<volatile std::uint16_t *>(address);
        case 4:
            return *static_cast<volatile std::uint32_t *>(address);
        default:
            return *static_cast<volatile std::uint64_t *>(address);
    }
}

void store(volatile void *address, unsigned size, std::uint64_t value)
{
    switch (size) {
        case 1:
            *static_cast<volatile std::uint8_t *>(address) = static_cast<std::uint8_t>(value);
            break;
        case 2:
            *static_cast<volatile std::uint16_t *>(address) = static_cast<std::uint16_t>(value);
            break;
        case 4:
            *static_cast<volatile std::uint32_t *>(address) = static_cast<std::uint32_t>(value);
            break;
        default:
            *static_cast<volatile std::uint64_t *>(address) = value;
            break;
    }
}

std::uint64_t maskOf(unsigned size)
{
    return size >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * size)) - 1;
}

// The iterations of `cost` and `points` each (neither 0) that fit in `room`, at most `wanted`:
// nearly always all of them, found without a division.
std::uint64_t fitting(std::uint64_t wanted, Nanos cost, std::uint64_t points,
                      const FastForward::Clock::Room &room)
{
    std::uint64_t time = 0;
    std::uint64_t taken = 0;
    if (!__builtin_mul_overflow(wanted, cost, &time) && !__builtin_mul_overflow(wanted, points, &taken) &&
        time <= room.time && taken <= room.points) {
        return wanted;
    }
    return std::min({wanted, room.time / cost, room.points / points});
}

}  // namespace

FastForward::FastForward(Clock &clock, FastPath &hooks) : clock_(clock), hooks_(hooks)
{
    const char *setting = std::getenv("SHOTLINK_FAST_FORWARD");
    on_ = setting == nullptr || std::string_view(setting) != "0";
}

void FastForward::access(const void *site, volatile void *address, unsigned size, bool write)
{
    if (size != 1 && size != 2 && size != 4 && size != 8) {
        reset();
        return;
    }
    Step &step = loopAt(loopLength_);  // built where it is kept, every field of it
    step = Step{site,
                reinterpret_cast<std::uintptr_t>(address),
                0,
                nullptr,
                nullptr,
                write ? 0 : load(address, size),
                costs::kVolatileAccess,
                static_cast<std::uint8_t>(size),
                write,
                true};
    arrive(step, address);
}

void FastForward::block(const void *site, bool silent)
{
    // Steps are kept only from a jump back in the code on (a loop's back edge, which the block
    // hook finds), and for as long as they may still turn out to be a loop: straight code costs
    // a comparison a block.
    if (!recording_) {
        if (hooks_.noLoop(site)) {
            return;
        }
        if (leadsAt_[exitSlot(site)] == site && lazyHead_ != site) {
            // Its steps led to a known count's head before: they are kept only if it comes
            // round again first (a poll there), and the count is found from its own jump back.
            lazyHead_ = site;
            return;
        }
        lazyHead_ = nullptr;
        recording_ = true;
        hooks_.watching = true;
        head_ = site;
        if (headAt_[exitSlot(site)] == site) {
            following_ = headTrip_[exitSlot(site)];
            baseKnown_ = false;
        }
    } else if (period_ == 0 && following_ == kNoTrip && head_ != site && headAt_[exitSlot(site)] == site) {
        // The head of a known count, after steps from another jump back that made no loop (an
        // outer loop that polls before each count): they are dropped, the steps begin here.
        leadsAt_[exitSlot(head_)] = head_;
        loopLength_ = 0;
        pendingWrite_ = false;
        head_ = site;
        following_ = headTrip_[exitSlot(site)];
        baseKnown_ = false;
    }
    Step &step = loopAt(loopLength_);
    // What this hook charges: the block before.
    step = Step{site, 0, 0, nullptr, nullptr, 0, silent ? costs::kSilentBlock : 0, 0, false, false};
    arrive(step, nullptr);
}

// Giving up (giveUp) on a jump back whose steps were blocks alone: no more tries there.
void FastForward::noLoopBehind()
{
    bool blocksOnly = true;
    for (std::uint64_t i = 0; i < loopLength_ && blocksOnly; ++i) {
        blocksOnly = !loopAt(i).point;
    }
    if (blocksOnly) {
        hooks_.noLoopAt[FastPath::slotOf(head_)] = head_;
    }
}

void FastForward::record(Nanos cost, const Repeatable *repeatable)
{
    Step &step = loopAt(loopLength_) = Step{};
    step.tag = repeatable->tag;
    step.again = repeatable->again;
    step.context = repeatable->context;
    step.cost = cost;
    arrive(step, nullptr);
}

std::uint64_t FastForward::periodHash(std::uint64_t from)
{
    // Every period of the loop found is the same steps (each was compared as it came): the hash
    // of a period depends only on where in the loop it begins.
    const std::uint64_t at = (from - loopFrom_) % period_;
    if (((hashed_ >> at) & 1u) == 0) {
        hashes_[at] = hashOf(from, period_, delta_);
        hashed_ |= 1u << at;
    }
    return hashes_[at];
}

std::uint64_t FastForward::hashOf(std::uint64_t from, std::uint64_t period, std::int64_t delta) const
{
    std::uint64_t h = 14695981039346656037ull ^ period;
    auto mix = [&h](std::uint64_t v) { h = (h ^ v) * 1099511628211ull; };
    mix(static_cast<std::uint64_t>(delta));
    for (std::uint64_t i = 0; i < period; ++i) {
        const Step &s = loopAt(from + i);
        mix(reinterpret_cast<std::uintptr_t>(s.site));
        mix(s.address);
        mix(s.tag);
        mix((std::uint64_t{s.size} << 2) | (s.write ? 1u : 0u) | (s.point ? 2u : 0u));
    }
    return h;
}

// How many whole iterations may be skipped from here: none may reach a chosen point or an
// instant at which anything is due (Clock::room).
std::uint64_t FastForward::jumpLimit()
{
    const Clock::Room room = clock_.room();
    if (room.points == 0 || room.time == 0) {
        return 0;
    }
    Nanos cost = 0;
    std::uint64_t points = 0;
    for (std::uint64_t i = 0; i < period_; ++i) {
        const Step &s = loopAt(loopLength_ - period_ + i);
        cost += s.cost;
        points += s.point ? 1 : 0;
    }
    if (cost == 0) {
        return 0;  // a loop that takes no time waits for nothing that could ever come
    }
    periodCost_ = cost;
    periodPoints_ = points;
    const std::uint64_t byTime = room.time / cost;
    return points == 0 ? byTime : std::min(byTime, room.points / points);
}

// Right after a jumpLimit() that granted `iterations`: its period's cost and points stand.
void FastForward::jump(std::uint64_t iterations, volatile void *address, std::uint64_t value)
{
    std::uint64_t calls = 0;
    if (delta_ == 0) {  // a count makes no call
        for (std::uint64_t i = 0; i < period_; ++i) {
            const Step &s = loopAt(loopLength_ - period_ + i);
            if (s.site == nullptr) {
                s.again(s.context, iterations);
                ++calls;
            }
        }
    }
    if (address != nullptr) {
        store(address, loopAt(loopLength_ - period_).size, value);
    }
    clock_.skip(
        Clock::Skipped{iterations, iterations * periodPoints_, iterations * periodCost_, iterations * calls});
}

// The loop was left, after the last step (`step` is the first that is not the next of it): a count
// learns where it ends.
void FastForward::leave(const Step &step)
{
    const Step &expected = loopAt(loopLength_ - period_);
    const std::uint64_t exit = loopLength_ - 1;
    const Step &last = loopAt(exit);
    if (delta_ != 0 && !step.sameAs(expected) && last.isAccess() && !last.write &&
        exit >= loopFrom_ + period_) {
        const std::uint64_t mask = maskOf(last.size);
        const std::uint64_t first = firstValues_[(exit - loopFrom_) % period_];
        const std::uint64_t length = (delta_ < 0 ? first - last.value : last.value - first) & mask;
        const std::uint64_t hash = periodHash(exit - period_);
        auto found = tripOf(hash);
        if (found == trips_.end()) {
            found = trips_.emplace(trips_.end(), hash, Trip{last.value, length, false});
        } else if (found->second.exitValue != last.value) {
            found->second.conflicting = true;
        } else {
            found->second.length = std::max(found->second.length, length);
        }
        const std::size_t slot = exitSlot(last.site);
        exitAt_[slot] = last.site;
        exitTrip_[slot] = static_cast<std::size_t>(found - trips_.begin());
        // A period put in place from the head (exit < period_) is the trip's own shape again.
        if (exit >= period_) {
            learnShape(exitTrip_[slot], exit - period_);
        }
    }
}

// The period that begins at step `from`, the read the loop was left at one iteration before it
// was: its steps and their values, or, when an earlier run of the loop showed others, none.
void FastForward::learnShape(std::size_t index, std::uint64_t from)
{
    Trip &trip = trips_[index].second;
    if (trip.shape == Trip::Shape::varies) {
        return;
    }
    const Step &exit = loopAt(from);
    Step steps[kLongestPeriod] = {};
    for (std::uint64_t i = 0; i < period_; ++i) {
        steps[i] = loopAt(from + i);
        steps[i].value = steps[i].isAccess() ? (steps[i].value - exit.value) & maskOf(steps[i].size) : 0;
    }
    if (trip.shape == Trip::Shape::unknown) {
        trip.shape = Trip::Shape::known;
        trip.delta = delta_;
        trip.period = period_;
        std::copy(std::begin(steps), std::end(steps), std::begin(trip.steps));
        for (std::uint64_t i = 0; i < period_; ++i) {
            trip.cost += steps[i].cost;
            trip.points += steps[i].point ? 1 : 0;
        }
        if (period_ > 1 && !trip.steps[1].point) {
            const std::size_t slot = exitSlot(trip.steps[1].site);
            headAt_[slot] = trip.steps[1].site;
            headTrip_[slot] = index;
        }
        return;
    }
    for (std::uint64_t i = 0; i < period_; ++i) {
        if (!steps[i].sameAs(trip.steps[i]) || steps[i].value != trip.steps[i].value) {
            trip.shape = Trip::Shape::varies;
            return;
        }
    }
}

// The steps since a count's head, as they come, against the period it was left in (its place
// in that period is one more than the step's: the head comes right after the exit read). Each
// must be that period's step with its value; the exit read, one period on, is then jumped from
// as findKnownCountFromHead would. False when the step is not the one expected: it is then
// taken as any other.
inline bool FastForward::follow(Step &step, volatile void *address, bool wrote)
{
    const Trip &trip = trips_[following_].second;
    const std::uint64_t at = loopLength_ + 1;
    auto fits = [this](const Step &s, std::uint64_t offset) {
        if (!baseKnown_) {
            base_ = s.value - offset;
            baseKnown_ = true;
        }
        return ((s.value - base_ - offset) & maskOf(s.size)) == 0;
    };
    if (trip.conflicting || trip.shape != Trip::Shape::known || at > trip.period ||
        (wrote && !fits(loopAt(loopLength_ - 1), trip.steps[at - 1].value))) {
        following_ = kNoTrip;
        return false;
    }
    if (at < trip.period) {
        const Step &t = trip.steps[at];
        if (!step.sameAs(t) || (step.isAccess() && !step.write && !fits(step, t.value))) {
            following_ = kNoTrip;
            return false;
        }
        ++loopLength_;  // the step was built in its place
        if (step.isAccess() && step.write) {
            pendingWrite_ = true;
            pendingAddress_ = address;
        }
        return true;
    }
    return followToExit(step, address);
}

// The exit read of the count followed, one period after its head: jumped from when it shows the
// counter one iteration on (out of line, so that the steps before it stay cheap).
bool FastForward::followToExit(Step &step, volatile void *address)
{
    const auto &[hash, trip] = trips_[following_];
    following_ = kNoTrip;
    const std::uint64_t mask = maskOf(step.size);
    if (!baseKnown_ || !step.sameAs(trip.steps[0]) ||
        ((step.value - base_ - static_cast<std::uint64_t>(trip.delta)) & mask) != 0) {
        return false;
    }
    const std::uint64_t left =
        (trip.delta < 0 ? step.value - trip.exitValue : trip.exitValue - step.value) & mask;
    const Clock::Room room =
        left == 0 || left > trip.length || trip.conflicting ? Clock::Room{} : clock_.room();
    const std::uint64_t k = fitting(left, trip.cost, trip.points, room);
    if (k != 0 && k == left) {
        // Straight to the value the loop was seen to leave at: the read takes it, and what
        // follows is straight code again, or the next loop from its own jump back. Nothing of
        // the iteration is kept, so the loop is not put in place (as below) to be forgotten.
        if (address != nullptr) {
            store(address, step.size, (step.value + static_cast<std::uint64_t>(trip.delta) * k) & mask);
        }
        clock_.skip(Clock::Skipped{k, k * trip.points, k * trip.cost, 0});
        reset();
        return true;
    }
    Step &before = loopAt(loopLength_ - trip.period);
    before = step;
    before.value = base_ & mask;
    // As takeCount and tryJump would, with the trip at hand.
    const std::uint64_t n = loopLength_;
    period_ = trip.period;
    loopFrom_ = n - period_;
    delta_ = trip.delta;
    hashes_[0] = hash;
    hashed_ = 1;
    for (std::uint64_t i = 0; i < period_; ++i) {
        firstValues_[i] = loopAt(n - period_ + i).value;
    }
    if (k != 0) {
        step.value = (step.value + static_cast<std::uint64_t>(delta_) * k) & mask;
        periodCost_ = trip.cost;
        periodPoints_ = trip.points;
        jump(k, address, step.value);  // of the counter at the read, one period back
    }
    ++loopLength_;
    return true;
}

void FastForward::arrive(Step &step, volatile void *address)
{
    const bool wrote = pendingWrite_;
    if (pendingWrite_) {
        pendingWrite_ = false;
        Step &last = loopAt(loopLength_ - 1);
        last.value = load(pendingAddress_, last.size);
        if (period_ != 0) {
            const Step &before = loopAt(loopLength_ - 1 - period_);
            if (((last.value - before.value - static_cast<std::uint64_t>(delta_)) & maskOf(last.size)) != 0) {
                period_ = 0;  // not the loop it looked like
            }
        }
    }
    if (following_ != kNoTrip && follow(step, address, wrote)) {
        return;
    }

    if (period_ != 0) {
        const Step &expected = loopAt(loopLength_ - period_);
        const bool same =
            step.sameAs(expected) &&
            (!step.isAccess() || step.write ||
             ((step.value - expected.value - static_cast<std::uint64_t>(delta_)) & maskOf(step.size)) == 0);
        if (!same) {
            leave(step);  // after the last step
            reset();      // straight code again, or the next loop, from its own jump back
            return;
        } else if (step.isAccess()) {
            tryJump(step, address);
        }
    }

    if (period_ == 0 && step.point) {
        findLoop(step, address);  // at accesses and calls: a block comes round with them
    }

    ++loopLength_;  // the step was built in its place
    if (period_ == 0 && loopLength_ > 2 * kLongestPeriod + 2) {
        // No loop from that jump back: straight code from here on, and no more tries there.
        hooks_.noLoopAt[FastPath::slotOf(head_)] = head_;
        reset();
        return;
    }
    if (step.isAccess() && step.write) {
        pendingWrite_ = true;
        pendingAddress_ = address;
    }
}

// A count seen before, found after one period instead of two: the steps since the last time
// this read came round are the period of a loop that was stepped to its end once (its trip
// is known under their hash), and every access in them is of the counter this read reads.
bool FastForward::findKnownCount(Step &step, volatile void *address)
{
    const std::uint64_t n = loopLength_;
    const std::uint64_t mask = maskOf(step.size);
    for (std::uint64_t p = 1; p <= kLongestPeriod && p <= n; ++p) {
        const Step &before = loopAt(n - p);
        if (!step.sameAs(before)) {
            continue;
        }
        const std::uint64_t d = (step.value - before.value) & mask;
        const std::int64_t delta = d == 1 ? 1 : d == mask ? -1 : 0;
        if (delta == 0) {
            return false;
        }
        for (std::uint64_t i = 0; i < p; ++i) {
            const Step &s = loopAt(n - p + i);
            if (s.point && (s.site == nullptr || s.address != step.address)) {
                return false;  // a call, or an access of something else: not this count
            }
        }
        const std::uint64_t hash = hashOf(n - p, p, delta);
        auto found = tripOf(hash);
        if (found == trips_.end() || found->second.conflicting) {
            return false;
        }
        takeCount(step, address, p, delta, hash);
        return true;
    }
    return findKnownCountFromHead(step, address);
}

// A count seen before, at its first exit read after the jump back that began the steps (step 0,
// the loop's head): the steps since are one iteration of it, all but the read it began with,
// which was stepped before the steps were kept. They must be of the counter alone and show
// the values and the time the loop showed when it was stepped; the read of that iteration is
// then put where it stood (one period back), and the count goes on as one found after a period.
bool FastForward::findKnownCountFromHead(Step &step, volatile void *address)
{
    const std::uint64_t n = loopLength_;
    const auto at = trips_.begin() + static_cast<std::ptrdiff_t>(exitTrip_[exitSlot(step.site)]);
    const Trip &trip = at->second;
    if (trip.shape != Trip::Shape::known || trip.conflicting || trip.period != n + 1 ||
        !step.sameAs(trip.steps[0])) {
        return false;
    }
    const std::uint64_t mask = maskOf(step.size);
    // The read of that iteration, where it stood (the slot is none of the steps kept: n <
    // kLongestPeriod < kLoopSteps).
    Step &before = loopAt(n - trip.period);
    before = step;
    before.value = (step.value - static_cast<std::uint64_t>(trip.delta)) & mask;
    for (std::uint64_t i = 0; i < n; ++i) {
        const Step &s = loopAt(i);
        const Step &t = trip.steps[i + 1];
        if (!s.sameAs(t) || (s.isAccess() && ((s.value - before.value - t.value) & maskOf(s.size)) != 0)) {
            return false;
        }
    }
    takeCount(step, address, trip.period, trip.delta, at->first);
    return true;
}

// The steps from n - p on are a period of the known count `hash`: it is the loop under way.
void FastForward::takeCount(Step &step, volatile void *address, std::uint64_t p, std::int64_t delta,
                            std::uint64_t hash)
{
    const std::uint64_t n = loopLength_;
    period_ = p;
    loopFrom_ = n - p;
    delta_ = delta;
    hashes_[0] = hash;
    hashed_ = 1;
    for (std::uint64_t i = 0; i < p; ++i) {
        firstValues_[i] = loopAt(n - p + i).value;
    }
    tryJump(step, address);
}

void FastForward::findLoop(Step &step, volatile void *address)
{
    const std::uint64_t n = loopLength_;
    // Most reads are none that a count ended at: that is found here, without the call.
    if (!trips_.empty() && step.isAccess() && !step.write && exitAt_[exitSlot(step.site)] == step.site &&
        findKnownCount(step, address)) {
        return;
    }
    for (std::uint64_t p = 1; p <= kLongestPeriod && 2 * p <= n; ++p) {
        if (!step.sameAs(loopAt(n - p))) {
            continue;
        }
        bool twice = true;
        for (std::uint64_t i = 1; i <= p && twice; ++i) {
            twice = loopAt(n - i).sameAs(loopAt(n - i - p));
        }
        if (!twice) {
            continue;
        }
        // Two periods: a poll (nothing changes) or a count (one variable, by one each time).
        bool poll = true;
        bool count = true;
        std::int64_t delta = 0;
        std::uintptr_t counter = 0;
        bool calls = false;
        for (std::uint64_t i = 0; i < p; ++i) {
            const Step &a = loopAt(n - 2 * p + i);
            const Step &b = loopAt(n - p + i);
            if (!a.point) {
                continue;  // a block: no value
            }
            if (a.site == nullptr) {
                count = false;
                calls = true;
                continue;
            }
            const std::uint64_t mask = maskOf(a.size);
            const std::uint64_t d = (b.value - a.value) & mask;
            if (d != 0) {
                poll = false;
            }
            const std::int64_t signedDelta = d == 1 ? 1 : d == mask ? -1 : 0;
            if (counter == 0) {
                counter = a.address;
                delta = signedDelta;
            }
            if (signedDelta == 0 || a.address != counter || signedDelta != delta) {
                count = false;
            }
        }
        if (counter == 0 && !calls) {
            return;  // nothing but blocks: what the loop does is out of sight
        }
        if (!poll && !count) {
            return;
        }
        if (step.isAccess() && !step.write && !poll) {
            const Step &expected = loopAt(n - p);
            if (((step.value - expected.value - static_cast<std::uint64_t>(delta)) & maskOf(step.size)) !=
                0) {
                return;
            }
        }
        period_ = p;
        loopFrom_ = n - 2 * p;
        delta_ = poll ? 0 : delta;
        hashed_ = 0;
        for (std::uint64_t i = 0; i < p; ++i) {
            firstValues_[i] = loopAt(n - 2 * p + i).value;
        }
        if (step.isAccess()) {
            tryJump(step, address);
        }
        return;
    }
}

void FastForward::tryJump(Step &step, volatile void *address)
{
    if (delta_ == 0) {
        const std::uint64_t k = jumpLimit();
        if (k != 0) {
            jump(k, nullptr, 0);
        }
        return;
    }
    if (step.write) {
        return;  // the value it stores is the code's, in a register: only a read can be moved
    }
    const std::uint64_t hash = periodHash(loopLength_ - period_);
    auto found = tripOf(hash);
    if (found == trips_.end() || found->second.conflicting) {
        return;
    }
    const std::uint64_t mask = maskOf(step.size);
    const std::uint64_t left =
        (delta_ < 0 ? step.value - found->second.exitValue : found->second.exitValue - step.value) & mask;
    if (left == 0 || left > found->second.length) {
        return;
    }
    const std::uint64_t k = std::min(left, jumpLimit());
    if (k == 0) {
        return;
    }
    step.value = (step.value + static_cast<std::uint64_t>(delta_) * k) & mask;
    jump(k, address, step.value);
}

}  // namespace board::kernel
