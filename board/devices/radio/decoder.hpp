#pragma once
// A radio build's frames, as the radio device decodes them: one decoder per build of
// radio-builds.json (its `decoder` column names the function below that gives it). The radio
// device (board/devices/radio.hpp) holds the bus mechanics (bytes, lines, the session, the files
// it reassembles and checks); a decoder holds what differs between builds: which lines frame a
// frame, what each frame is, where its fields are. docs/radio-protocol.md has the bytes.
//
// Adding a build: a file here with its decoder, its function below, and its name in the table.
// A name the table gives that is not declared here does not compile.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "board/trace/framelog.hpp"

namespace board::devices {

using Bytes = std::vector<std::uint8_t>;

// What the radio's lines follow.
struct RadioState {
    bool asleep = false;
    bool session = false;     // between a request to send and the end of the transfer
    bool guardReady = false;  // it can take a guarded frame (not held, not just after one)
    bool busy = false;
};

// The levels the radio gives its lines.
struct RadioLevels {
    bool wake = true;           // the wake line's level
    bool busy = false;          // the busy line's level
    bool pullReadyLow = false;  // it pulls the open-drain ready line low
};

// A request to send, read.
struct RequestToSend {
    std::string name;     // "NAME.EXT"
    bool session = true;  // it opens a session on the ready line (the file then comes in packets)
    bool empty = false;   // it announces a file of no data: the transfer is complete now
};

// A data packet, read: `length` bytes of the file at `offset`, from byte `at` of the frame.
struct DataPacket {
    std::size_t offset = 0;
    std::size_t length = 0;
    std::size_t at = 0;
    std::uint32_t announcedSize = 0;  // the file's size the packet carries
};

// An end-of-file packet, read.
struct EndOfFile {
    std::uint32_t packets = 0;
    std::uint32_t size = 0;
    std::uint32_t checksum = 0;
};

class RadioDecoder {
public:
    virtual ~RadioDecoder() = default;

    // The lines' levels for the radio's state.
    virtual RadioLevels levels(const RadioState &state) const = 0;
    // The controller frames transfer frames and next-packet queries by driving the ready line
    // low around them (every other frame is guarded).
    virtual bool framedOnReadyLine() const = 0;
    // Asleep, a low then a high of the ready line (the controller's wake pulse) wakes it.
    virtual bool wakesOnReadyPulse() const = 0;
    // In a framed frame whose first bytes are `in`: the byte it shifts out next is its answer to
    // a next-packet query.
    virtual bool queryAnswerDue(const Bytes &in) const = 0;
    // What the frame `in` is. `framed`: the controller framed it on the ready line;
    // `lastQueryAccepted`: the last next-packet query was answered "send the next packet".
    virtual trace::FrameKind classify(const Bytes &in, bool framed, bool lastQueryAccepted) const = 0;
    // The fields of a frame classify called a request to send, a data packet, an end of file.
    virtual RequestToSend requestToSend(const Bytes &in) const = 0;
    virtual DataPacket data(const Bytes &in) const = 0;
    virtual EndOfFile endOfFile(const Bytes &in) const = 0;
    // The data bytes of a whole chunk.
    virtual std::size_t chunk() const = 0;
    // The data packet that brings a file of whole chunks to its size ends the transfer: no end
    // of file follows it.
    virtual bool wholeChunksEndWithData() const = 0;
};

// The decoders, by the names radio-builds.json gives them.
namespace decoders {
const RadioDecoder &full();
const RadioDecoder &lean();
const RadioDecoder &fixedFrame();
}  // namespace decoders

}  // namespace board::devices
