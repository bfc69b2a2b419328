// The lean build's frames: a packet's byte 4 holds the whole length of a data packet and the
// length - 12 of the others; a file of whole chunks ends with its last data packet; no wake pulse.
#include "board/devices/radio/ready_line.hpp"

namespace board::devices {

namespace {

class Lean final : public ReadyLineDecoder {
public:
    bool wakesOnReadyPulse() const override { return false; }
    bool wholeChunksEndWithData() const override { return true; }

private:
    std::size_t lengthByte() const override { return 4; }
    bool lengthAgrees(const Bytes &in, bool data) const override
    {
        return data ? in[4] == in.size() : in[4] == in.size() - kShortPacket;
    }
};

}  // namespace

const RadioDecoder &decoders::lean()
{
    static const Lean decoder;
    return decoder;
}

}  // namespace board::devices
