/*
 * Runs the firmware's SPI link frame by frame against an attached slave and charges the wire time.
 * A handle points at a static instance that open() fills and close() marks closed, so a stale
 * handle can still be recognised. Misuse is recorded as a fault, and a refused open returns null.
 */
#include "board/drivers/spi.hpp"

#include "board/drivers/faults.hpp"
#include "board/kernel/cpu.hpp"

namespace board::drivers {

namespace {
// The LaunchPad has one SPI instance for the radio.
SPI_Config g_instances[1] = {{false, 0, 0}};
}  // namespace

Spi::Spi(kernel::Cpu &cpu, Faults &faults) : cpu_(cpu), faults_(faults)
{
    // The instances are static and outlive this object, so a link left open by an earlier Spi must
    // be closed here or the next open would be refused.
    for (auto &instance : g_instances) {
        instance = SPI_Config{false, 0, 0};
    }
}

void Spi::init()
{
    initialised_ = true;
    cpu_.point(costs::kDriverCall);
}

void Spi::paramsInit(SPI_Params *params)
{
    // Charges no time, so open() can use it for null params at no extra cost.
    params->transferMode = SPI_MODE_BLOCKING;
    params->transferTimeout = ~std::uint32_t{0};
    params->transferCallbackFxn = nullptr;
    params->mode = SPI_MASTER;
    params->bitRate = costs::kSpiDefaultBitRate;
    params->dataSize = 8;
    params->frameFormat = SPI_POL0_PHA0;
    params->custom = nullptr;
}

bool Spi::isOpen() const
{
    return g_instances[0].open;
}

SPI_Handle Spi::open(unsigned index, const SPI_Params *params)
{
    SPI_Handle handle = nullptr;
    if (!initialised_) {
        faults_.record(cpu_.now(), "SPI_open before SPI_init");
    }
    if (index >= std::size(g_instances)) {
        faults_.record(cpu_.now(),
                       "SPI_open of instance " + std::to_string(index) + ", which does not exist");
    } else if (g_instances[index].open) {
        faults_.record(cpu_.now(), "SPI_open on an open link");
    } else if (params != nullptr && (params->bitRate == 0 || params->bitRate > costs::kSecond)) {
        // No clock divider makes 0 bit/s, and a bit shorter than the board's nanosecond would
        // make every frame take no time: the driver refuses the open as it refuses any other
        // misuse, and the link stays closed.
        faults_.record(cpu_.now(), "SPI_open at " + std::to_string(params->bitRate) +
                                       " bit/s, which the link cannot run at");
    } else {
        SPI_Params defaults;
        paramsInit(&defaults);
        const SPI_Params &p = params != nullptr ? *params : defaults;
        // Only the bit rate and frame size are copied, so the caller's params need not outlive the
        // call.
        g_instances[index] = SPI_Config{true, p.bitRate, p.dataSize};
        handle = &g_instances[index];
        ++opens_;
        for (const auto &observer : linkObservers_) {
            observer(true);
        }
    }
    cpu_.point(costs::kDriverCall);
    return handle;
}

bool Spi::misused(SPI_Handle handle, const char *call)
{
    if (handle == nullptr) {
        faults_.record(cpu_.now(), std::string(call) + " on a null handle");
    } else {
        faults_.record(cpu_.now(), std::string(call) + " on a closed link");
    }
    return false;
}

bool Spi::transfer(SPI_Handle handle, SPI_Transaction *transaction)
{
    if (!check(handle, "SPI_transfer")) {
        cpu_.point(costs::kDriverCall);
        return false;
    }
    auto *tx = static_cast<const std::uint8_t *>(transaction->txBuf);
    auto *rx = static_cast<std::uint8_t *>(transaction->rxBuf);
    // Whole nanoseconds, rounded down: 4,000,000 bit/s gives 250, 3,000,000 gives 333. The range
    // check in open() keeps the divisor from 0 and the result at 1 or more.
    const costs::Nanos bitTime = costs::kSecond / handle->bitRate;
    bool ok = true;
    costs::Nanos start = cpu_.now();
    for (std::size_t i = 0; i < transaction->count; ++i) {
        // Asked before the frame is exchanged, so a failing frame is not counted and the rest of
        // the receive buffer stays untouched.
        if (slave_ != nullptr && slave_->failFrame()) {
            ok = false;
            break;
        }
        std::uint8_t mosi = tx != nullptr ? tx[i] : 0;
        // The slave's byte is taken before it sees the master's, as both shift at once on the
        // wire; its answer to a byte can come in the next frame at the earliest. With no slave the
        // master reads 0xFF.
        std::uint8_t miso = slave_ != nullptr ? slave_->shiftOut() : 0xFF;
        if (slave_ != nullptr) {
            slave_->shiftIn(mosi);
        }
        if (rx != nullptr) {
            rx[i] = miso;
        }
        ++frames_;
        if (!observers_.empty()) {  // a trace of the wires (none in most runs)
            // Virtual time stands still during the loop, so the frame's start is computed: at 8
            // bits and 250 ns a bit, frame 2 starts 4000 ns after the first.
            SpiFrameEvent event{start + i * handle->dataSize * bitTime, bitTime, mosi, miso};
            for (const auto &observer : observers_) {
                observer(event);
            }
        }
    }
    transaction->status = ok ? SPI_TRANSFER_COMPLETED : SPI_TRANSFER_FAILED;
    // The whole transfer is charged at once, even when it failed early: 10 frames of 8 bits at 250
    // ns cost 20,000 ns.
    cpu_.point(transaction->count * handle->dataSize * bitTime);
    return ok;
}

void Spi::close(SPI_Handle handle)
{
    if (check(handle, "SPI_close")) {
        handle->open = false;
        ++closes_;
        for (const auto &observer : linkObservers_) {
            observer(false);
        }
    }
    cpu_.point(costs::kDriverCall);
}

}  // namespace board::drivers
