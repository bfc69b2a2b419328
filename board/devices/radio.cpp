#include "board/devices/radio.hpp"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>

#include "board/devices/radio/frames.hpp"
#include "board/devices/sdcard.hpp"
#include "board/drivers/gpio.hpp"
#include "board/fat/volume.hpp"
#include "board/kernel/cpu.hpp"

namespace board::devices {

namespace {

using trace::FrameKind;

constexpr std::uint8_t kWantTestShot = 0x45;
constexpr std::uint8_t kSendNext = 0x02;
// Data packets say the file's size in three bytes: data past this belongs to no file.
constexpr std::size_t kLargestOffer = std::size_t{1} << 24;

}  // namespace

Radio::Radio(kernel::Cpu &cpu, drivers::Gpio &gpio, RadioLines lines, trace::FrameLog &log,
             const RadioDecoder *decoder, std::function<SdCard *()> card)
    : cpu_(cpu), gpio_(gpio), lines_(lines), log_(log), card_(std::move(card)), decoder_(decoder)
{
    gpio_.drive(lines_.readySignal, false);
    updateLines();
    // The radio reacts to its chip select and to the ready line (its wake pulse) only.
    gpio_.watch([this](unsigned index, bool level) { onLine(index, level); },
                drivers::Gpio::lineBit(lines_.chipSelect) | drivers::Gpio::lineBit(lines_.ready));
}

const RadioDecoder &Radio::decoding() const
{
    if (decoder_ == nullptr) {
        std::fprintf(stderr, "radio: a frame on a board made without the radio's decoder (board::Config)\n");
        std::abort();
    }
    return *decoder_;
}

// ---- lines ---------------------------------------------------------------------------------------

bool Radio::guardReady() const
{
    return !held_ && cpu_.now() >= notReadyUntil_;
}

bool Radio::busy() const
{
    return busyHeld_ || cpu_.now() < busyUntil_;
}

void Radio::updateLines()
{
    // The radio answers what it sees on its lines a moment later, not inside the change itself:
    // the controller's edge is on the wires before the radio's answer.
    if (reacting_) {
        if (!linesDue_) {
            linesDue_ = true;
            cpu_.schedule(cpu_.now(), [this] {
                linesDue_ = false;
                updateLines();
            });
        }
        return;
    }
    const RadioState state{
        .asleep = asleep_, .session = session_, .guardReady = guardReady(), .busy = busy()};
    // A radio that takes no frame keeps the lines of an idle radio framed on the ready line.
    const RadioLevels levels = (decoder_ != nullptr ? *decoder_ : decoders::full()).levels(state);
    gpio_.drive(lines_.wake, levels.wake);
    gpio_.drive(lines_.busy, levels.busy);
    gpio_.pullLow(lines_.ready, levels.pullReadyLow);
}

void Radio::updateLinesAt(costs::Nanos at)
{
    // Levels are worked out afresh whenever a deadline passes; an event for a deadline that has
    // moved on since changes nothing.
    cpu_.schedule(at, [this] { updateLines(); });
}

void Radio::onLine(unsigned index, bool level)
{
    reacting_ = true;
    onLineChange(index, level);
    reacting_ = false;
}

void Radio::onLineChange(unsigned index, bool level)
{
    if (index == lines_.chipSelect) {
        if (!level && !inFrame_) {
            beginFrame();
        } else if (level && inFrame_) {
            endFrame();
        }
        return;
    }
    if (index == lines_.ready && asleep_ && decoder_ != nullptr && decoder_->wakesOnReadyPulse()) {
        // Asleep, the radio lets go of the line, so what it sees is the controller's: a low
        // then a high is the wake pulse.
        if (!level) {
            sawWakeLow_ = true;
        } else if (sawWakeLow_) {
            asleep_ = false;
            sawWakeLow_ = false;
            updateLines();
        }
    }
}

void Radio::signalReadyAt(costs::Nanos at)
{
    cpu_.schedule(at, [this] { signalReadyNow(); });
}

void Radio::signalReadyNow()
{
    // A radio that says it is ready is awake and takes the guarded frame that follows.
    asleep_ = false;
    setSession(false);
    gpio_.drive(lines_.readySignal, true);
    cpu_.scheduleIn(costs::kRadioReadyPulse, [this] { gpio_.drive(lines_.readySignal, false); });
}

void Radio::holdReady(bool notReady)
{
    held_ = notReady;
    updateLines();
}

void Radio::setBusy(bool busy)
{
    busyHeld_ = busy;
    busyUntil_ = 0;
    updateLines();
}

void Radio::busyFor(costs::Nanos duration)
{
    busyUntil_ = std::max(busyUntil_, cpu_.now() + duration);
    updateLines();
    updateLinesAt(busyUntil_);
}

void Radio::sleep()
{
    asleep_ = true;
    sawWakeLow_ = false;
    updateLines();
}

void Radio::setSession(bool on)
{
    session_ = on;
    if (on) {
        armSessionTimeout();
    }
    updateLines();
}

void Radio::armSessionTimeout()
{
    sessionDeadline_ = cpu_.now() + costs::kRadioSessionTimeout;
    if (!sessionCheck_) {
        sessionCheck_ = true;
        cpu_.schedule(sessionDeadline_, [this] { checkSession(); });
    }
}

void Radio::checkSession()
{
    sessionCheck_ = false;
    if (!session_) {
        return;
    }
    if (busy()) {
        armSessionTimeout();  // still working on the last packet
        return;
    }
    if (cpu_.now() < sessionDeadline_) {
        sessionCheck_ = true;
        cpu_.schedule(sessionDeadline_, [this] { checkSession(); });
        return;
    }
    closeTransfer();
    setSession(false);
}

// ---- bytes ---------------------------------------------------------------------------------------

bool Radio::failFrame()
{
    if (failNext_ == 0) {
        return false;
    }
    --failNext_;
    return true;
}

std::uint8_t Radio::queryAnswer()
{
    ++queries_;
    const NextPacket &answer = policy_.nextPacket;
    bool accept =
        answer.kind == NextPacket::Kind::always ||
        (answer.kind == NextPacket::Kind::refuseEvery && (answer.every == 0 || queries_ % answer.every != 0));
    return accept ? kSendNext : 0x00;
}

std::uint8_t Radio::shiftOut()
{
    const std::size_t i = mosi_.size();
    std::uint8_t out = 0x00;
    if (!inFrame_) {
        out = 0x00;
    } else if (asleep_) {
        out = 0xFF;  // nobody drives the data line
    } else if (!framed_) {
        if (policy_.guardedReply) {
            out = i < policy_.guardedReply->size() ? (*policy_.guardedReply)[i] : 0x00;
        } else if (policy_.wantsTestShot && i == 0) {
            out = kWantTestShot;
        }
    } else if (policy_.framedReply) {
        out = i < policy_.framedReply->size() ? (*policy_.framedReply)[i] : 0x00;
    } else if (decoding().queryAnswerDue(mosi_)) {
        out = queryAnswer();
    }
    lastOut_ = out;
    return out;
}

void Radio::shiftIn(std::uint8_t mosi)
{
    if (!inFrame_) {
        return;
    }
    mosi_.push_back(mosi);
    miso_.push_back(lastOut_);
}

// ---- frames --------------------------------------------------------------------------------------

void Radio::beginFrame()
{
    inFrame_ = true;
    frameStart_ = cpu_.now();
    // The controller drives the ready line low around transfer frames and next-packet queries,
    // and leaves it alone around guarded frames (the fixed-frame build guards every frame).
    framed_ = decoding().framedOnReadyLine() && !gpio_.driven(lines_.ready);
    mosi_.clear();
    miso_.clear();
}

void Radio::endFrame()
{
    inFrame_ = false;
    if (mosi_.empty()) {
        return;
    }
    const FrameKind kind = decoding().classify(mosi_, framed_, lastQueryAccepted_);
    log_.add(trace::Frame{frameStart_, kind, mosi_, miso_});
    ++counts_[kind];
    if (!asleep_) {
        apply(kind);
    }
}

void Radio::apply(FrameKind kind)
{
    const bool guarded = !framed_;
    if (kind == FrameKind::nextQuery) {
        lastQueryAccepted_ = miso_.size() > 1 && miso_[1] == kSendNext;
    } else if (kind == FrameKind::rts) {
        startTransfer();
    } else if (kind == FrameKind::data) {
        takeData();
    } else if (kind == FrameKind::eof) {
        takeEndOfFile();
    } else if (kind == FrameKind::errorReport) {
        closeTransfer();  // the controller could not open the file: this transfer is over
    }

    if (current_) {
        transfers_[*current_].endedAt = cpu_.now();
    }
    if (session_) {
        armSessionTimeout();
    }
    const bool packet = kind == FrameKind::rts || kind == FrameKind::data || kind == FrameKind::eof ||
                        kind == FrameKind::repeat;
    if (packet && policy_.busyAfterPacket > 0) {
        busyFor(policy_.busyAfterPacket);
    }
    if (kind == FrameKind::nextQuery && policy_.dozeAfterQuery) {
        sleep();
    }
    if (guarded && policy_.notReadyAfterFrame > 0) {
        notReadyUntil_ = cpu_.now() + policy_.notReadyAfterFrame;
        updateLines();
        updateLinesAt(notReadyUntil_);
    }
}

// ---- files ---------------------------------------------------------------------------------------

void Radio::startTransfer()
{
    closeTransfer();
    const RequestToSend request = decoding().requestToSend(mosi_);
    RadioTransfer t;
    t.name = request.name;
    t.startedAt = frameStart_;
    transfers_.push_back(std::move(t));
    current_ = transfers_.size() - 1;
    lastQueryAccepted_ = true;
    if (!request.session) {
        if (request.empty) {
            finish(transfers_.back());
        }
        return;
    }
    setSession(true);
}

void Radio::takeData()
{
    if (!current_) {
        return;
    }
    RadioTransfer &t = transfers_[*current_];
    const DataPacket p = decoding().data(mosi_);
    // The decoder reads no chunk past the frame's end.
    assert(p.at + p.length <= mosi_.size());
    t.announcedSize = p.announcedSize;
    if (p.offset + p.length > kLargestOffer) {
        // No file of the controller is this large (its size field has three bytes): a garbled
        // packet, which must not make the radio hold gigabytes. The transfer cannot be whole.
        t.garbled = true;
        ++t.dataPackets;
        return;
    }
    if (t.bytes.size() < p.offset + p.length) {
        t.bytes.resize(p.offset + p.length);
        t.size = t.bytes.size();
    }
    std::copy(mosi_.begin() + static_cast<std::ptrdiff_t>(p.at),
              mosi_.begin() + static_cast<std::ptrdiff_t>(p.at + p.length),
              t.bytes.begin() + static_cast<std::ptrdiff_t>(p.offset));
    ++t.dataPackets;
    // Which chunks came: a file is whole only when every one of them did, not when the last one
    // reaches its size (a lost packet in the middle leaves a hole of zeros).
    const std::size_t index = p.offset / decoding().chunk();
    if (t.chunks.size() <= index) {
        t.chunks.resize(index + 1, false);
    }
    if (!t.chunks[index]) {
        t.chunks[index] = true;
        t.covered += p.length;
    }
    const bool wholeChunks = t.announcedSize % decoding().chunk() == 0;
    if (decoding().wholeChunksEndWithData() && wholeChunks && p.offset + p.length == t.announcedSize) {
        finish(t);
    }
}

void Radio::takeEndOfFile()
{
    if (!current_) {
        return;
    }
    RadioTransfer &t = transfers_[*current_];
    const EndOfFile e = decoding().endOfFile(mosi_);
    const std::size_t chunk = decoding().chunk();
    t.endOfFile = true;
    t.checksumOk = e.size == t.bytes.size() && e.packets == (e.size + chunk - 1) / chunk &&
                   e.checksum == frames::crc32(t.bytes);
    finish(t);
}

void Radio::finish(RadioTransfer &t)
{
    t.endedAt = cpu_.now();
    const bool whole = t.bytes.size() == t.announcedSize && t.covered == t.announcedSize && !t.garbled;
    t.complete = whole && (!t.endOfFile || t.checksumOk);
    checkAgainstCard(t);
    current_.reset();
    if (session_) {
        setSession(false);
    }
    ended(t);
}

void Radio::ended(RadioTransfer &t)
{
    if (onTransferEnd_) {
        onTransferEnd_(t);
    }
    if (!keepData_) {
        std::vector<std::uint8_t>().swap(t.bytes);
    }
}

void Radio::closeTransfer()
{
    if (!current_) {
        return;
    }
    // A transfer that ends here ended before its file was whole: the controller never sends an
    // empty file (it is no shot file), so a request to send with nothing after it is one the
    // controller gave up on, not the whole of a file.
    RadioTransfer &t = transfers_[*current_];
    current_.reset();
    ended(t);
}

void Radio::checkAgainstCard(RadioTransfer &t) const
{
    t.matchesCard = false;
    SdCard *card = card_ ? card_() : nullptr;
    if (!t.complete || card == nullptr) {
        return;
    }
    // Compared piece by piece: what the card's entry claims of the file's size costs nothing.
    fat::Volume volume(card->direct());
    const std::string path = "LOG/" + t.name;
    const auto entry = volume.stat(path);
    if (!entry.ok() || entry.value.size != t.bytes.size()) {
        return;
    }
    std::size_t at = 0;
    bool same = true;
    const FRESULT read =
        volume.readPieces(path, 0, fat::Volume::kReadPiece, [&](std::span<const std::uint8_t> piece) {
            same = piece.size() <= t.bytes.size() - at &&
                   std::equal(piece.begin(), piece.end(), t.bytes.begin() + static_cast<std::ptrdiff_t>(at));
            at += piece.size();
            return same;
        });
    t.matchesCard = read == FR_OK && same && at == t.bytes.size();
}

std::uint64_t Radio::frames(FrameKind kind) const
{
    auto it = counts_.find(kind);
    return it == counts_.end() ? 0 : it->second;
}

nlohmann::json Radio::report() const
{
    nlohmann::ordered_json j;
    nlohmann::json files = nlohmann::json::array();
    for (const auto &t : transfers_) {
        files.push_back(
            {{"name", t.name}, {"size", t.size}, {"complete", t.complete}, {"matches_card", t.matchesCard}});
    }
    j["transfers"] = files;
    nlohmann::json frames = nlohmann::json::object();
    for (const auto &[kind, count] : counts_) {
        frames[std::string(trace::toString(kind))] = count;
    }
    j["frames"] = frames;
    return j;
}

}  // namespace board::devices
