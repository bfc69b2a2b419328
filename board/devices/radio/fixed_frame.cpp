// The fixed-frame build's frames: every frame is guarded on the wake line, which is low while the
// radio takes bytes; the ready and busy lines are unused; every transfer frame is the whole
// 240-byte buffer; the request to send counts the data packets, and no query asks for them.
#include <algorithm>

#include "board/devices/radio/decoder.hpp"
#include "board/devices/radio/frames.hpp"

namespace board::devices {

namespace {

using trace::FrameKind;
using namespace frames;

constexpr std::uint8_t kTestQuery = 0xA5;
constexpr std::size_t kFrame = 240;
constexpr std::size_t kHeader = 11;  // a data packet's bytes before its chunk
constexpr std::size_t kChunk = 229;

class FixedFrame final : public RadioDecoder {
public:
    RadioLevels levels(const RadioState &s) const override
    {
        return RadioLevels{.wake = !(s.guardReady && !s.busy), .busy = false, .pullReadyLow = false};
    }
    bool framedOnReadyLine() const override { return false; }
    bool wakesOnReadyPulse() const override { return false; }
    bool queryAnswerDue(const Bytes &) const override { return false; }

    FrameKind classify(const Bytes &m, bool, bool) const override
    {
        const std::size_t n = m.size();
        if (n == 1 && m[0] == kTestQuery) {
            return FrameKind::testQuery;
        }
        if (isStatus(m)) {
            return FrameKind::status;
        }
        if (isErrorReport(m)) {
            return FrameKind::errorReport;
        }
        if (n == kFrame) {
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

    RequestToSend requestToSend(const Bytes &in) const override
    {
        // No session: the data packets follow unasked. A count of none: an empty file.
        return RequestToSend{
            .name = entryName(in, kNameLength), .session = false, .empty = le(in, 11, 2) == 0};
    }

    DataPacket data(const Bytes &in) const override
    {
        return DataPacket{.offset = le(in, 8, 3),
                          .length = std::min<std::size_t>(le(in, 3, 2), kChunk),
                          .at = kHeader,
                          .announcedSize = le(in, 5, 3)};
    }

    EndOfFile endOfFile(const Bytes &in) const override
    {
        return EndOfFile{.packets = le(in, 1, 2), .size = le(in, 5, 3), .checksum = le(in, 11, 4)};
    }

    std::size_t chunk() const override { return kChunk; }
    bool wholeChunksEndWithData() const override { return true; }
};

}  // namespace

const RadioDecoder &decoders::fixedFrame()
{
    static const FixedFrame decoder;
    return decoder;
}

}  // namespace board::devices
