#pragma once
// The host board: the virtual CPU, the controller's drivers and the devices around it, wired
// as on the LaunchPad. One Board per process, and one power-up per Board: firmware globals
// cannot be reset in place, so a second power-up runs in a fresh process (see isolate.hpp).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "board/costs.hpp"
#include "board/devices/pulser.hpp"
#include "board/devices/radio.hpp"
#include "board/devices/sdcard.hpp"
#include "board/devices/ticks.hpp"
#include "board/drivers/console.hpp"
#include "board/drivers/faults.hpp"
#include "board/drivers/gpio.hpp"
#include "board/drivers/sdspi.hpp"
#include "board/drivers/spi.hpp"
#include "board/drivers/watchdog.hpp"
#include "board/kernel/cpu.hpp"
#include "board/trace/framelog.hpp"
#include "board/trace/vcd.hpp"
#include "board/trace/wirelog.hpp"

namespace board {

// The LaunchPad's wiring of the lines the firmware uses (board indices).
namespace pins {
inline constexpr unsigned kLed1 = 0;
inline constexpr unsigned kLed2 = 1;
inline constexpr unsigned kRadioBusy = 2;
inline constexpr unsigned kRadioCs = 3;
inline constexpr unsigned kSdCs = 4;
inline constexpr unsigned kLdo1 = 5;
inline constexpr unsigned kLdo2 = 6;
inline constexpr unsigned kRadioReady = 7;
inline constexpr unsigned kRadioWake = 8;
inline constexpr unsigned kPulserFire = 9;
inline constexpr unsigned kPulserDone = 10;
inline constexpr unsigned kRadioReadySignal = 11;
}  // namespace pins

// Interrupt priorities: a higher number preempts a lower one.
namespace irqs {
inline constexpr int kTick = 1;
inline constexpr int kRadioReadySignal = 2;
inline constexpr int kPulserDone = 3;
}  // namespace irqs

struct Config {
    costs::Nanos duration = 24 * 3600 * costs::kSecond;  // length of the power-up
    costs::Nanos tickPeriod = costs::kTickPeriod;
    std::string cardImage;     // the SD card's image file; empty: no card in the slot
    std::string outDir;        // console.log, frames.jsonl (and trace.vcd) go here when set
    bool vcd = false;          // write trace.vcd
    bool echoConsole = false;  // print console lines on stdout as they come
    bool journal = false;      // keep the list of platform calls (tests)
    // The radio's decoder: that of the build whose firmware runs (its row of radio-builds.json,
    // hosted::build().decoder()). None: the radio takes no frame (a frame is a fatal error).
    const devices::RadioDecoder *radioDecoder = nullptr;
};

class Board {
public:
    explicit Board(Config config = {});
    ~Board();
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    // The board of this process. Aborts when there is none: platform calls need a board.
    static Board &current();
    static Board *find();

    // Runs the firmware's main until the power-up ends.
    kernel::RunEnd powerUp(void (*firmwareMain)());

    const Config &config() const { return config_; }
    kernel::Cpu &cpu() { return cpu_; }
    drivers::Faults &faults() { return faults_; }
    drivers::Gpio &gpio() { return gpio_; }
    drivers::Spi &spi() { return spi_; }
    drivers::SdSpi &sdspi() { return sdspi_; }

    // The level of every GPIO line, line i in bit i: what a wire log starts from.
    std::uint32_t lineLevels() const;
    // Feeds a wire log from the lines and the SPI link, as the VCD writer is fed. The log must
    // outlive the power-up.
    void feed(trace::WireLog &log);
    drivers::Watchdog &watchdog() { return watchdog_; }
    drivers::Console &console() { return console_; }
    trace::FrameLog &frames() { return frames_; }
    devices::Radio &radio() { return radio_; }
    devices::Pulser &pulser() { return pulser_; }
    devices::TickSource &ticks() { return ticks_; }
    // The card in the slot; null when the board has none (Config::cardImage empty).
    devices::SdCard *card() { return card_.get(); }

    // The board file's general initialisation and the seconds clock.
    void initGeneral();
    void setSeconds(std::uint32_t seconds);
    std::uint32_t seconds() const;

    // The platform calls the firmware made, as "NAME(arg,...)" with GPIO lines by their names
    // ("GPIO_write(LDO2,0)"), when Config::journal is set. When the environment names a file in
    // SHOTLINK_JOURNAL, every power-up keeps its journal and appends it to that file, each call
    // after the context that made it ("main", "task <priority>", "interrupt") and a tab (the
    // comparison of the host compile with the image, tests/target/m4-compare).
    void note(std::string call);
    const std::vector<std::string> &journal() const { return journal_; }
    bool journalling() const { return config_.journal; }

    // A summary of the power-up for reports and tests.
    nlohmann::json report() const;
    // What the power-up did, in counts: the work a run's cost is measured against.
    // {"virtual_ns", "points", "spi_bytes", "spi_opens", "wake_low_reads", "ticks", "vcd_changes"}.
    // When the environment names a file in SHOTLINK_COUNTERS, every power-up appends its
    // counters to it as one JSON line (benchmarks read them from runs of the simulator).
    nlohmann::json counters() const;

    // Names of the wires in traces, GPIO lines first, then the SPI wires.
    static std::vector<std::string> wireNames();

private:
    void openTraces();
    void linkCard();

    Config config_;
    kernel::Cpu cpu_;
    drivers::Faults faults_;
    drivers::Gpio gpio_;
    drivers::Spi spi_;
    drivers::SdSpi sdspi_;
    drivers::Watchdog watchdog_;
    drivers::Console console_;
    trace::FrameLog frames_;
    std::unique_ptr<trace::VcdWriter> vcd_;
    std::unique_ptr<std::ostream> consoleLog_;
    std::unique_ptr<devices::SdCard> card_;
    devices::Radio radio_;
    devices::Pulser pulser_;
    devices::TickSource ticks_;

    std::vector<std::string> journal_;
    std::vector<std::string> journalContexts_;  // who made each call (SHOTLINK_JOURNAL)
    std::uint32_t secondsBase_ = 0;
    costs::Nanos secondsSetAt_ = 0;
};

}  // namespace board
