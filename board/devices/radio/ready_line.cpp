/*
 * Turns the radio's state into line levels and a received frame into a kind and its fields, for
 * builds that frame packets on the ready line. classify settles the kind and checks the length
 * first; the field readers then index the frame on the strength of that.
 */
#include "board/devices/radio/ready_line.hpp"

#include "board/devices/radio/frames.hpp"

namespace board::devices {

using trace::FrameKind;
using namespace frames;

RadioLevels ReadyLineDecoder::levels(const RadioState &s) const
{
    // During a session the pull is released, or the controller's own low around a frame could not
    // be told from it.
    return RadioLevels{
        .wake = !s.asleep, .busy = s.busy, .pullReadyLow = !s.asleep && !s.session && s.guardReady};
}

bool ReadyLineDecoder::queryAnswerDue(const Bytes &in) const
{
    // The answer goes out with the query's second byte.
    return in.size() == 1 && in[0] == kQuery;
}

FrameKind ReadyLineDecoder::classify(const Bytes &m, bool framed, bool lastQueryAccepted) const
{
    // The test-shot and next-packet queries have identical bytes; only `framed` separates them.
    const std::size_t n = m.size();
    if (!framed) {
        if (isStatus(m)) {
            return FrameKind::status;
        }
        if (n == 3 && m[0] == kQuery && m[1] == 0 && m[2] == 0) {
            return FrameKind::testQuery;
        }
        if (isErrorReport(m)) {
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
    if (n > kHeader && m[0] == kData && lengthAgrees(m, true)) {
        return FrameKind::data;
    }
    if (n == kShortPacket && lengthAgrees(m, false)) {
        if (m[0] == kEnd) {
            return FrameKind::eof;
        }
        if (nameByte(m[0])) {
            return FrameKind::rts;
        }
    }
    // After a refused query, a frame that fits no kind counts as a repeat; otherwise it is
    // unknown.
    return lastQueryAccepted ? FrameKind::unknown : FrameKind::repeat;
}

RequestToSend ReadyLineDecoder::requestToSend(const Bytes &in) const
{
    // The 11 name characters fill the packet's first bytes around its length byte.
    return RequestToSend{.name = entryName(in, lengthByte()), .session = true, .empty = false};
}

DataPacket ReadyLineDecoder::data(const Bytes &in) const
{
    // The length comes from the frame's size, which classify matched to the length byte: 112 bytes
    // carry 100 of data.
    return DataPacket{
        .offset = le(in, 8, 4), .length = in.size() - kHeader, .at = kHeader, .announcedSize = le(in, 5, 3)};
}

EndOfFile ReadyLineDecoder::endOfFile(const Bytes &in) const
{
    // The checksum fills the last four of the twelve bytes, where a data packet has its offset.
    return EndOfFile{.packets = le(in, 1, 2), .size = le(in, 5, 3), .checksum = le(in, 8, 4)};
}

}  // namespace board::devices
