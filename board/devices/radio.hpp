#pragma once
// The radio module on the far end of the SPI link.
//
// Bus face: an SPI slave that answers byte by byte as full-duplex SPI can (the byte it shifts out
// is fixed before the controller's byte comes in), its busy line, its share of the open-drain
// ready line, the wake line and the ready signal that runs the controller's radio-ready handler.
// Control face: policies and line overrides for scenarios and tests, and what it received: every
// frame decoded (into the frame log), the files it was sent, each checked against the card.
//
// The frames of each radio build are described byte by byte in docs/radio-protocol.md; each build's
// decoder (board/devices/radio/, named by radio-builds.json) reads them. In short, for the full
// and lean builds:
// - idle, the radio pulls the ready line low: it takes a guarded frame (status frame, test-shot
//   query, error report);
// - from a request to send until the file is complete (or the link has been quiet for
//   kRadioSessionTimeout), it lets go of the ready line, on which the controller frames every
//   transfer frame and next-packet query by driving it low;
// - asleep, it drives the wake line low and lets go of the ready line; the controller's wake
//   pulse (ready line low, then high) wakes it.
// In the fixed-frame build the wake line is the frame guard: low while the radio takes bytes.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "board/costs.hpp"
#include "board/devices/radio/decoder.hpp"
#include "board/drivers/spi.hpp"
#include "board/trace/framelog.hpp"

namespace board::kernel {
class Cpu;
}
namespace board::drivers {
class Gpio;
}

namespace board::devices {

class SdCard;

struct RadioLines {
    unsigned busy;         // radio drives: high while busy
    unsigned chipSelect;   // controller drives: low while a frame is on the wires
    unsigned ready;        // open drain: the radio pulls it low while it can take a guarded frame
    unsigned wake;         // radio drives: low while asleep (fixed-frame build: high while not ready)
    unsigned readySignal;  // radio drives: a pulse tells the controller it is ready
};

// How the radio answers the next-packet query (scenarios say it the same way: world/scenario).
struct NextPacket {
    enum class Kind {
        always,       // 0x02: send the next packet
        never,        // 0x00
        refuseEvery,  // every `every`-th query (counting from 1) is refused
    };
    Kind kind = Kind::always;
    unsigned every = 0;

    bool operator==(const NextPacket &) const = default;
};

struct RadioPolicy {
    NextPacket nextPacket;
    // Answers the test-shot query with 0x45 on its first byte. Full duplex: the radio cannot
    // know a guarded frame's kind before its first byte is in, so it answers every guarded
    // frame so (the controller looks at the replies of the test-shot query only).
    bool wantsTestShot = false;
    // When set, the bytes shifted out during every guarded frame, in order (zeros after them);
    // it takes the place of wantsTestShot.
    std::optional<std::vector<std::uint8_t>> guardedReply;
    // When set, the bytes shifted out during every frame the controller frames on the ready line
    // (transfer frames, next-packet queries); it takes the place of the next-packet answer.
    std::optional<std::vector<std::uint8_t>> framedReply;
    costs::Nanos busyAfterPacket = 0;     // busy line high this long after every transfer frame
    costs::Nanos notReadyAfterFrame = 0;  // ready line let go this long after every guarded frame
    bool dozeAfterQuery = false;          // falls asleep after every next-packet query
};

// One file as the radio received it.
struct RadioTransfer {
    std::string name;                 // "NAME.EXT", as the request to send named it
    std::vector<std::uint8_t> bytes;  // the data, each chunk at the offset its packet gave
    std::uint64_t size = 0;           // bytes.size(), which stays when the data is let go
    std::uint32_t announcedSize = 0;  // the file size the data packets carry
    std::uint64_t dataPackets = 0;    // data packets received (repeats of one chunk counted)
    std::vector<bool> chunks;         // by chunk number (offset / the build's chunk): it arrived
    std::uint64_t covered = 0;        // bytes of the file the chunks that arrived carry
    bool garbled = false;             // a data packet's chunk lay past any file's end
    bool endOfFile = false;           // an end-of-file packet arrived
    bool checksumOk = false;          // ... and its count, size and checksum match the data
    bool complete = false;            // the whole file arrived, as its packets describe it
    bool matchesCard = false;         // complete, and byte for byte the file under /LOG on the card
    costs::Nanos startedAt = 0;       // the first byte of its request to send
    costs::Nanos endedAt = 0;         // the end of the last frame that went to it
};

class Radio : public drivers::SpiSlave {
public:
    // `decoder` reads the frames of the build whose firmware runs; null: none come (a frame is a
    // fatal error). `card` gives the card in the slot (null when empty), which the files
    // received are checked against.
    Radio(kernel::Cpu &cpu, drivers::Gpio &gpio, RadioLines lines, trace::FrameLog &log,
          const RadioDecoder *decoder, std::function<SdCard *()> card = {});

    // ---- bus face (SPI slave)
    std::uint8_t shiftOut() override;
    void shiftIn(std::uint8_t mosi) override;
    bool failFrame() override;

    // ---- control face; none of these is a preemption point
    RadioPolicy &policy() { return policy_; }
    // The decoder it was made with, or null.
    const RadioDecoder *decoder() const { return decoder_; }
    // Pulses the ready signal at `at` (virtual time), or now.
    void signalReadyAt(costs::Nanos at);
    void signalReadyNow();
    // Holds the ready line high (not ready) or gives it back. Fixed-frame build: the guard line.
    void holdReady(bool notReady);
    // Busy line high (or low) until the next change; busyFor: high for `duration` from now.
    void setBusy(bool busy);
    void busyFor(costs::Nanos duration);
    // Falls asleep now: wake line low until the controller's next wake pulse.
    void sleep();
    bool asleep() const { return asleep_; }
    // The next `count` byte exchanges fail (the controller's SPI_transfer reports failure).
    void failTransfers(unsigned count) { failNext_ += count; }

    // ---- what it received
    using TransferEnd = std::function<void(const RadioTransfer &)>;
    const std::vector<RadioTransfer> &transfers() const { return transfers_; }
    // Called once for each transfer as it ends: its file whole, or given up on (a new request to
    // send, an error report, the session's timeout). A transfer still under way when the
    // power-up ends is the last of transfers() with its bytes.
    void onTransferEnd(TransferEnd fn) { onTransferEnd_ = std::move(fn); }
    // keepData(false): a transfer's bytes are let go once it has ended (after onTransferEnd),
    // and only its description stays; a run of a year sends gigabytes.
    void keepData(bool keep) { keepData_ = keep; }
    // Frames decoded, per kind.
    const std::map<trace::FrameKind, std::uint64_t> &frameCounts() const { return counts_; }
    std::uint64_t frames(trace::FrameKind kind) const;
    // {"transfers": [{"name", "size", "complete", "matches_card"}...], "frames": {kind: count}}.
    nlohmann::json report() const;

private:
    void onLine(unsigned index, bool level);
    void onLineChange(unsigned index, bool level);
    void beginFrame();
    void endFrame();
    void apply(trace::FrameKind kind);
    void startTransfer();
    void takeData();
    void takeEndOfFile();
    void finish(RadioTransfer &t);
    void closeTransfer();
    void ended(RadioTransfer &t);
    void checkAgainstCard(RadioTransfer &t) const;
    std::uint8_t queryAnswer();

    void setSession(bool on);
    void armSessionTimeout();
    void checkSession();
    void updateLines();
    void updateLinesAt(costs::Nanos at);
    bool guardReady() const;
    bool busy() const;

    kernel::Cpu &cpu_;
    drivers::Gpio &gpio_;
    RadioLines lines_;
    trace::FrameLog &log_;
    std::function<SdCard *()> card_;
    RadioPolicy policy_;
    const RadioDecoder *decoder_;
    const RadioDecoder &decoding() const;  // the decoder; aborts when there is none

    // The frame on the wires.
    bool inFrame_ = false;
    bool framed_ = false;  // the controller drives the ready line low around it
    costs::Nanos frameStart_ = 0;
    std::vector<std::uint8_t> mosi_;
    std::vector<std::uint8_t> miso_;
    std::uint8_t lastOut_ = 0x00;

    bool reacting_ = false;  // inside a change of a line: the radio's own lines follow after it
    bool linesDue_ = false;

    // The radio's state.
    bool session_ = false;  // between a request to send and the end of the transfer
    costs::Nanos sessionDeadline_ = 0;
    bool sessionCheck_ = false;  // a check of the deadline is scheduled
    bool asleep_ = false;
    bool sawWakeLow_ = false;         // asleep, the ready line went low: the first half of a pulse
    bool held_ = false;               // holdReady
    costs::Nanos notReadyUntil_ = 0;  // notReadyAfterFrame
    bool busyHeld_ = false;           // setBusy
    costs::Nanos busyUntil_ = 0;      // busyFor, busyAfterPacket
    std::uint64_t queries_ = 0;
    bool lastQueryAccepted_ = true;
    unsigned failNext_ = 0;

    // What it received.
    std::vector<RadioTransfer> transfers_;
    std::optional<std::size_t> current_;  // the transfer under way
    TransferEnd onTransferEnd_;
    bool keepData_ = true;
    std::map<trace::FrameKind, std::uint64_t> counts_;
};

}  // namespace board::devices
