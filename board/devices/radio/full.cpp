// The full build's frames: a packet's byte 3 holds its length - 1; every file ends with an end of
// file; asleep, the radio wakes on the controller's wake pulse on the ready line.
#include "board/devices/radio/ready_line.hpp"

namespace board::devices {

namespace {

class Full final : public ReadyLineDecoder {
public:
    bool wakesOnReadyPulse() const override { return true; }
    bool wholeChunksEndWithData() const override { return false; }

private:
    std::size_t lengthByte() const override { return 3; }
    bool lengthAgrees(const Bytes &in, bool) const override { return in[3] + 1u == in.size(); }
};

}  // namespace

const RadioDecoder &decoders::full()
{
    static const Full decoder;
    return decoder;
}

}  // namespace board::devices
