#include "board/devices/radio.hpp"

#include <algorithm>

#include "board/devices/sdcard.hpp"
#include "board/drivers/gpio.hpp"
#include "board/fat/volume.hpp"
#include "board/kernel/cpu.hpp"

namespace board::devices {

namespace {

using trace::FrameKind;

// The frames of docs/radio-protocol.md.
constexpr std::uint8_t kQuery = 0x3F;           // first byte of the test-shot and next-packet queries
constexpr std::uint8_t kFixedTestQuery = 0xA5;  // the fixed-frame build's test-shot query
constexpr std::uint8_t kWantTestShot = 0x45;
constexpr std::uint8_t kSendNext = 0x02;
constexpr std::uint8_t kData = 0x02;       // first byte of a data packet
constexpr std::uint8_t kEnd = 0x04;        // first byte of an end-of-file packet
constexpr std::size_t kNameLength = 11;    // 8.3 name as a directory entry holds it
constexpr std::size_t kPacketHeader = 12;  // full and lean builds
constexpr std::size_t kFixedFrame = 240;
constexpr std::size_t kFixedHeader = 11;
constexpr std::size_t kChunk = 100;
constexpr std::size_t kFixedChunk = 229;
// Data packets say the file's size in three bytes: data past this belongs to no file.
constexpr std::size_t kLargestOffer = std::size_t{1} << 24;
constexpr std::size_t kShortPacket = 12;  // request to send and end of file, full and lean builds

const std::vector<std::uint8_t> kStatusFrame = {0x00, 0x00, 0x02, 0x01, 0x00};

std::uint32_t le(const std::vector<std::uint8_t> &b, std::size_t at, std::size_t bytes)
{
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
        v |= static_cast<std::uint32_t>(b[at + i]) << (8 * i);
    }
    return v;
}

// CRC-32 as zlib computes it (IEEE 802.3, reflected, initial and final inversion).
std::uint32_t crc32(const std::vector<std::uint8_t> &bytes)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

// A name byte: what an 8.3 name may hold (the controller never starts a packet with one of the
// control bytes or with '?').
bool nameByte(std::uint8_t c)
{
    return c > 0x20 && c != kQuery;
}

// "NAME.EXT" from the 11 characters of a directory entry.
std::string entryName(const std::vector<std::uint8_t> &chars)
{
    std::string base(chars.begin(), chars.begin() + 8);
    std::string ext(chars.begin() + 8, chars.end());
    base.erase(base.find_last_not_of(' ') + 1);
    ext.erase(ext.find_last_not_of(' ') + 1);
    return ext.empty() ? base : base + "." + ext;
}

}  // namespace

Radio::Radio(kernel::Cpu &cpu, drivers::Gpio &gpio, RadioLines lines, trace::FrameLog &log,
             std::function<SdCard *()> card)
    : cpu_(cpu), gpio_(gpio), lines_(lines), log_(log), card_(std::move(card))
{
    gpio_.drive(lines_.readySignal, false);
    updateLines();
    gpio_.watch([this](unsigned index, bool level) { onLine(index, level); });
}

void Radio::setProtocol(RadioProtocol protocol)
{
    // The lines change only with the protocol: whatever a scenario did to them before stays.
    if (protocol == protocol_) {
        return;
    }
    protocol_ = protocol;
    updateLines();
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
    if (protocol_ == RadioProtocol::fixedFrame) {
        // The wake line is the frame guard: low while the radio takes bytes.
        gpio_.drive(lines_.wake, !(guardReady() && !busy()));
        gpio_.pullLow(lines_.ready, false);
        gpio_.drive(lines_.busy, false);
        return;
    }
    gpio_.drive(lines_.wake, !asleep_);
    gpio_.drive(lines_.busy, busy());
    gpio_.pullLow(lines_.ready, !asleep_ && !session_ && guardReady());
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
    if (index == lines_.ready && asleep_ && protocol_ == RadioProtocol::full) {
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
    } else if (i == 1 && mosi_[0] == kQuery && protocol_ != RadioProtocol::fixedFrame) {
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
    framed_ = protocol_ != RadioProtocol::fixedFrame && !gpio_.driven(lines_.ready);
    mosi_.clear();
    miso_.clear();
}

FrameKind Radio::classify() const
{
    const auto &m = mosi_;
    const std::size_t n = m.size();
    if (protocol_ == RadioProtocol::fixedFrame) {
        if (n == 1 && m[0] == kFixedTestQuery) {
            return FrameKind::testQuery;
        }
        if (m == kStatusFrame) {
            return FrameKind::status;
        }
        if (n == 5 && m[0] == 0 && m[1] == 0 && m[4] == 0) {
            return FrameKind::errorReport;
        }
        if (n == kFixedFrame) {
            if (m[0] == kData) {
                return FrameKind::data;
            }
            if (m[0] == kEnd) {
                return FrameKind::eof;
            }
            if (nameByte(m[0])) {
                return FrameKind::rts;
            }
        }
        return FrameKind::unknown;
    }
    if (!framed_) {
        if (m == kStatusFrame) {
            return FrameKind::status;
        }
        if (n == 3 && m[0] == kQuery && m[1] == 0 && m[2] == 0) {
            return FrameKind::testQuery;
        }
        if (n == 5 && m[0] == 0 && m[1] == 0 && m[4] == 0) {
            return FrameKind::errorReport;
        }
        return FrameKind::unknown;
    }
    if (n == 3 && m[0] == kQuery && m[1] == 0 && m[2] == 0) {
        return FrameKind::nextQuery;
    }
    // A pass without a request sends what the frame buffer holds: after a query, its first byte.
    if (n == 1 && m[0] == kQuery) {
        return FrameKind::repeat;
    }
    // The length byte: byte 3 (length - 1) in the full build, byte 4 in the lean build (the
    // whole length of a data packet, the length - 12 of the others).
    const bool lean = protocol_ == RadioProtocol::lean;
    if (n > kPacketHeader && m[0] == kData && (lean ? m[4] == n : m[3] + 1u == n)) {
        return FrameKind::data;
    }
    if (n == kShortPacket && (lean ? m[4] == 0 : m[3] + 1u == n)) {
        if (m[0] == kEnd) {
            return FrameKind::eof;
        }
        if (nameByte(m[0])) {
            return FrameKind::rts;
        }
    }
    return lastQueryAccepted_ ? FrameKind::unknown : FrameKind::repeat;
}

void Radio::endFrame()
{
    inFrame_ = false;
    if (mosi_.empty()) {
        return;
    }
    const FrameKind kind = classify();
    log_.add(trace::Frame{frameStart_, kind, mosi_, miso_});
    ++counts_[kind];
    if (!asleep_) {
        apply(kind);
    }
}

void Radio::apply(FrameKind kind)
{
    const bool guarded = protocol_ == RadioProtocol::fixedFrame || !framed_;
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
    const auto &m = mosi_;
    // The 11 name characters fill the packet's first bytes around its length byte.
    std::vector<std::uint8_t> chars;
    const std::size_t skip = protocol_ == RadioProtocol::full   ? 3
                             : protocol_ == RadioProtocol::lean ? 4
                                                                : kNameLength;
    for (std::size_t i = 0; chars.size() < kNameLength; ++i) {
        if (i != skip) {
            chars.push_back(m[i]);
        }
    }
    RadioTransfer t;
    t.name = entryName(chars);
    t.startedAt = frameStart_;
    transfers_.push_back(std::move(t));
    current_ = transfers_.size() - 1;
    lastQueryAccepted_ = true;
    if (protocol_ == RadioProtocol::fixedFrame) {
        // The request to send counts the data packets; none: an empty file, complete now.
        if (le(m, 11, 2) == 0) {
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
    const auto &m = mosi_;
    std::size_t offset;
    std::size_t length;
    std::size_t at;
    std::size_t chunk;
    if (protocol_ == RadioProtocol::fixedFrame) {
        length = std::min<std::size_t>(le(m, 3, 2), kFixedChunk);
        t.announcedSize = le(m, 5, 3);
        offset = le(m, 8, 3);
        at = kFixedHeader;
        chunk = kFixedChunk;
    } else {
        length = m.size() - kPacketHeader;
        t.announcedSize = le(m, 5, 3);
        offset = le(m, 8, 4);
        at = kPacketHeader;
        chunk = kChunk;
    }
    if (offset + length > kLargestOffer) {
        // No file of the controller is this large (its size field has three bytes): a garbled
        // packet, which must not make the radio hold gigabytes. The transfer cannot be whole.
        t.garbled = true;
        ++t.dataPackets;
        return;
    }
    if (t.bytes.size() < offset + length) {
        t.bytes.resize(offset + length);
        t.size = t.bytes.size();
    }
    std::copy(m.begin() + static_cast<std::ptrdiff_t>(at),
              m.begin() + static_cast<std::ptrdiff_t>(at + length),
              t.bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    ++t.dataPackets;
    // Lean and fixed-frame builds send no end of file after a file of whole chunks.
    const bool wholeChunks = t.announcedSize % chunk == 0;
    if (protocol_ != RadioProtocol::full && wholeChunks && offset + length == t.announcedSize) {
        finish(t);
    }
}

void Radio::takeEndOfFile()
{
    if (!current_) {
        return;
    }
    RadioTransfer &t = transfers_[*current_];
    const auto &m = mosi_;
    const std::uint32_t packets = le(m, 1, 2);
    const std::uint32_t size = le(m, 5, 3);
    const std::uint32_t checksum = protocol_ == RadioProtocol::fixedFrame ? le(m, 11, 4) : le(m, 8, 4);
    t.endOfFile = true;
    const std::size_t chunk = protocol_ == RadioProtocol::fixedFrame ? kFixedChunk : kChunk;
    t.checksumOk =
        size == t.bytes.size() && packets == (size + chunk - 1) / chunk && checksum == crc32(t.bytes);
    finish(t);
}

void Radio::finish(RadioTransfer &t)
{
    t.endedAt = cpu_.now();
    const bool whole = t.bytes.size() == t.announcedSize && !t.garbled;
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
