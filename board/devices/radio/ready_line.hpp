#pragma once
// The builds whose controller frames transfer frames on the ready line (full, lean): idle, the
// radio pulls the ready line low and takes guarded frames; from a request to send to the end of
// the transfer it lets go of it, and the controller drives it low around each framed frame.
// Their packets differ in the byte that holds their length and in how a file of whole chunks ends.
#include "board/devices/radio/decoder.hpp"

namespace board::devices {

class ReadyLineDecoder : public RadioDecoder {
public:
    RadioLevels levels(const RadioState &state) const override;
    bool framedOnReadyLine() const override { return true; }
    bool queryAnswerDue(const Bytes &in) const override;
    trace::FrameKind classify(const Bytes &in, bool framed, bool lastQueryAccepted) const override;
    RequestToSend requestToSend(const Bytes &in) const override;
    DataPacket data(const Bytes &in) const override;
    EndOfFile endOfFile(const Bytes &in) const override;
    std::size_t chunk() const override { return kChunk; }

protected:
    static constexpr std::size_t kHeader = 12;  // a data packet's bytes before its chunk
    static constexpr std::size_t kChunk = 100;
    static constexpr std::size_t kShortPacket = 12;  // request to send and end of file

    // The byte among the first 12 that holds the packet's length (the name skips it).
    virtual std::size_t lengthByte() const = 0;
    // The packet `in` is as long as its length byte says: `data` for a data packet, else a
    // request to send or an end of file.
    virtual bool lengthAgrees(const Bytes &in, bool data) const = 0;
};

}  // namespace board::devices
