/*
 * Builds one simulated controller board around a virtual CPU and runs the firmware's main on it.
 * The constructor wires drivers and devices together and opens the trace outputs, and powerUp()
 * then runs the firmware and writes what was collected. Card access reaches FatFs only while the
 * card driver is open, through a link callback that attaches and detaches the drive. Pin and SPI
 * activity goes to watchers that feed the waveform trace or a wire log. The board pointer, the
 * FatFs drive and the FatFs clock belong to the process, so one board may exist at a time.
 */
#include "board/board.hpp"

#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "board/hostfile.hpp"
#include "board/fat/drive.hpp"

namespace board {

namespace {

// Set at the end of a successful construction and cleared by the destructor; current() and find()
// read it.
Board *g_board = nullptr;

// The board file's pin configuration.
const std::array<drivers::Gpio::PinDefault, drivers::Gpio::kLines> kPins = {{
    {"LED1", GPIO_CFG_OUTPUT | GPIO_CFG_OUT_LOW, false, "led1", 0},
    {"LED2", GPIO_CFG_OUTPUT | GPIO_CFG_OUT_LOW, false, "led2", 0},
    {"RADIO_BUSY", GPIO_CFG_INPUT, false, "radio-busy", 0},
    {"RADIO_CS", GPIO_CFG_OUTPUT | GPIO_CFG_OUT_HIGH, false, "radio-cs", 0},
    {"SD_CS", GPIO_CFG_OUTPUT | GPIO_CFG_OUT_HIGH, false, "sd-cs", 0},
    {"LDO1", GPIO_CFG_OUTPUT | GPIO_CFG_OUT_LOW, false, "ldo1", 0},
    {"LDO2", GPIO_CFG_OUTPUT | GPIO_CFG_OUT_LOW, false, "ldo2", 0},
    {"RADIO_READY", GPIO_CFG_OUT_OD | GPIO_CFG_OUT_HIGH, false, "radio-ready-line", 0},
    {"RADIO_WAKE", GPIO_CFG_INPUT, true, "radio-wake", 0},
    {"PULSER_FIRE", GPIO_CFG_OUTPUT | GPIO_CFG_OUT_LOW, false, "pulser-fire", 0},
    {"PULSER_DONE", GPIO_CFG_INPUT | GPIO_CFG_IN_INT_RISING, false, "pulser-done", irqs::kPulserDone},
    {"RADIO_READY_SIGNAL", GPIO_CFG_INPUT | GPIO_CFG_IN_INT_RISING, false, "radio-ready",
     irqs::kRadioReadySignal},
}};

// What the FatFs drive sees while the firmware has the card driver open and no card is in the
// slot: a medium that is not there.
class EmptySlot final : public fat::SectorDevice {
public:
    fat::DiskStatus status() override { return fat::kStatusNoDisk | fat::kStatusNotInitialised; }
    fat::DiskResult read(std::uint32_t, fat::Sector) override { return fat::DiskResult::notReady; }
    fat::DiskResult write(std::uint32_t, fat::ConstSector) override { return fat::DiskResult::notReady; }
};
// Has static storage, so it outlives the board whose link callback attaches it.
EmptySlot g_emptySlot;

// The SPI wires take the trace indexes right after the GPIO lines: with 12 lines they are 12 to
// 15. wireNames() and the initial levels in openTraces() must keep this same order.
constexpr std::size_t kSpiCs = drivers::Gpio::kLines;
constexpr std::size_t kSpiSclk = kSpiCs + 1;
constexpr std::size_t kSpiMosi = kSpiCs + 2;
constexpr std::size_t kSpiMiso = kSpiCs + 3;

}  // namespace

// A name's position in the list is the wire index given to the VCD writer, so the order matters,
// not just the set of names.
std::vector<std::string> Board::wireNames()
{
    std::vector<std::string> names;
    for (const auto &pin : kPins) {
        names.emplace_back(pin.name);
    }
    names.insert(names.end(), {"SPI_CS", "SPI_SCLK", "SPI_MOSI", "SPI_MISO"});
    return names;
}

namespace {
// SHOTLINK_JOURNAL: a file every power-up appends its platform calls to, one a line.
const char *journalFile()
{
    const char *path = std::getenv("SHOTLINK_JOURNAL");
    // A variable that is set but empty counts as unset.
    return path != nullptr && *path != '\0' ? path : nullptr;
}

Config journalled(Config config)
{
    // The environment can switch the journal on but not off: a true value in the config stays
    // true.
    config.journal = config.journal || journalFile() != nullptr;
    return config;
}
}  // namespace

// radio_ and ticks_ are initialised from config_, so config_ must be declared before them. The
// card lambdas look card_ up when called, because linkCard() fills it only in the constructor
// body.
Board::Board(Config config)
    : config_(journalled(std::move(config))),
      gpio_(cpu_, faults_, kPins),
      spi_(cpu_, faults_),
      sdspi_(cpu_, faults_),
      watchdog_(cpu_, faults_, irqs::kTick),
      console_(cpu_),
      radio_(cpu_, gpio_,
             devices::RadioLines{pins::kRadioBusy, pins::kRadioCs, pins::kRadioReady, pins::kRadioWake,
                                 pins::kRadioReadySignal},
             frames_, config_.radioDecoder, [this] { return card_.get(); }),
      pulser_(cpu_, gpio_, devices::PulserLines{pins::kPulserFire, pins::kPulserDone},
              devices::PulserCard{[this] { return card_.get(); },
                                  [this] { return sdspi_.isOpen() || !gpio_.level(pins::kSdCs); }}),
      ticks_(cpu_, watchdog_, config_.tickPeriod)
{
    if (g_board != nullptr) {
        std::fprintf(stderr, "board: one board per process\n");
        std::abort();
    }
    g_board = this;
    cpu_.setTimeLimit(config_.duration);
    spi_.attach(radio_);
    linkCard();
    openTraces();
}

void Board::linkCard()
{
    if (!config_.cardImage.empty()) {
        // Each cost the card charges goes through the CPU's preemption point, so card work takes
        // virtual time like other platform calls.
        card_ = std::make_unique<devices::SdCard>(config_.cardImage,
                                                  [this](costs::Nanos cost) { cpu_.point(cost); });
    }
    // Files the controller writes carry the time of its seconds clock, as with an RTC.
    fat::setClock([this] {
        std::time_t now = static_cast<std::time_t>(seconds());
        std::tm utc{};
        gmtime_r(&now, &utc);
        // tm_year counts from 1900 and FAT dates begin in 1980. A clock still at 0 seconds gives
        // 1970, so tm_year is 70 and the default time is used.
        if (utc.tm_year < 80) {
            return fat::kDefaultFatTime;
        }
        return fat::fatTime(static_cast<unsigned>(utc.tm_year + 1900), static_cast<unsigned>(utc.tm_mon + 1),
                            static_cast<unsigned>(utc.tm_mday), static_cast<unsigned>(utc.tm_hour),
                            static_cast<unsigned>(utc.tm_min), static_cast<unsigned>(utc.tm_sec));
    });
    // While the firmware holds the card driver open, the card is FatFs drive `drive`.
    sdspi_.link([this](unsigned drive, bool open) {
        if (!open) {
            fat::detachDrive(drive);
            return;
        }
        if (card_) {
            // Initialised again at each open, before FatFs can reach the card.
            card_->initialize();
            fat::attachDrive(drive, *card_);
        } else {
            // An empty slot still gets a drive, so FatFs calls receive a not-ready answer from a
            // device.
            fat::attachDrive(drive, g_emptySlot);
        }
    });
}

Board::~Board()
{
    // The drive may still refer to card_ and the clock callback captures this board, so both are
    // released while the members still exist.
    fat::detachDrive(0);
    fat::setClock({});
    g_board = nullptr;
}

Board &Board::current()
{
    if (g_board == nullptr) {
        std::fprintf(stderr, "board: a platform call with no board in this process\n");
        std::abort();
    }
    return *g_board;
}

// Unlike current(), returns null when there is no board instead of aborting.
Board *Board::find()
{
    return g_board;
}

void Board::openTraces()
{
    // The echo does not depend on an output directory; the files below, the waveform included, do.
    if (config_.echoConsole) {
        console_.sink([](const drivers::ConsoleLine &line) {
            std::printf("[%12.6f] %s\n", static_cast<double>(line.at) / costs::kSecond, line.text.c_str());
            std::fflush(stdout);
        });
    }
    if (config_.outDir.empty()) {
        return;
    }
    std::filesystem::create_directories(config_.outDir);
    const std::filesystem::path dir(config_.outDir);
    // Outputs of the run's own: never written through a link found at their names.
    consoleLog_ = std::make_unique<hostfile::NewFileStream>(dir / "console.log");
    console_.sink([this](const drivers::ConsoleLine &line) {
        char stamp[32];
        // A line at 1.5 virtual seconds is stamped "[    1.500000] ".
        std::snprintf(stamp, sizeof stamp, "[%12.6f] ", static_cast<double>(line.at) / costs::kSecond);
        *consoleLog_ << stamp << line.text << '\n';
    });
    frames_.open(std::make_unique<hostfile::NewFileStream>(dir / "frames.jsonl"));
    if (config_.vcd) {
        std::vector<bool> initial;
        for (unsigned i = 0; i < drivers::Gpio::kLines; ++i) {
            initial.push_back(gpio_.level(i));
        }
        // SPI_CS starts at the level of the radio chip select, and the clock and both data wires
        // start low.
        initial.insert(initial.end(), {gpio_.level(pins::kRadioCs), false, false, false});
        vcd_ = std::make_unique<trace::VcdWriter>((dir / "trace.vcd").string(), wireNames(), initial);
        gpio_.watch([this](unsigned index, bool level) {
            vcd_->change(cpu_.now(), index, level);
            // The radio chip select is drawn twice, under its own GPIO index and as SPI_CS beside
            // the other bus wires.
            if (index == pins::kRadioCs) {
                vcd_->change(cpu_.now(), kSpiCs, level);
            }
        });
        spi_.watch([this](const drivers::SpiFrameEvent &e) {
            vcd_->spiFrame(e.start, e.bitTime, e.mosi, e.miso, kSpiSclk, kSpiMosi, kSpiMiso);
        });
    }
}

// Bit i holds the level of line i: with only RADIO_CS (3) and SD_CS (4) high, the result is 0x18.
std::uint32_t Board::lineLevels() const
{
    static_assert(trace::WireLog::kLines == drivers::Gpio::kLines);
    std::uint32_t levels = 0;
    for (unsigned i = 0; i < drivers::Gpio::kLines; ++i) {
        levels |= gpio_.level(i) ? 1U << i : 0U;
    }
    return levels;
}

// The watchers keep a reference to the log, so it must live as long as they can be called.
void Board::feed(trace::WireLog &log)
{
    gpio_.watch([this, &log](unsigned index, bool level) { log.line(cpu_.now(), index, level); });
    spi_.watch([&log](const drivers::SpiFrameEvent &e) { log.spiByte(e.start, e.bitTime, e.mosi, e.miso); });
}

kernel::RunEnd Board::powerUp(void (*firmwareMain)())
{
    kernel::RunEnd end = cpu_.run(firmwareMain);
    // Drained before the flush below, so that remaining console output reaches the log file.
    console_.drain();
    if (vcd_) {
        vcd_->finish(cpu_.now());
    }
    if (consoleLog_) {
        consoleLog_->flush();
    }
    if (const char *path = std::getenv("SHOTLINK_COUNTERS"); path != nullptr && *path != '\0') {
        // Appends one line per power-up, so a file can gather several runs.
        std::ofstream(path, std::ios::app) << counters().dump() << '\n';
    }
    if (const char *path = journalFile()) {
        std::ofstream out(path, std::ios::app);
        for (std::size_t i = 0; i < journal_.size(); ++i) {
            // Contexts are recorded only while the journal file is set; a call without one gets an
            // empty first column.
            out << (i < journalContexts_.size() ? journalContexts_[i] : std::string()) << '\t' << journal_[i]
                << '\n';
        }
    }
    return end;
}

// The floor program reads spi_bytes, spi_opens and wake_low_reads by name and takes a missing key
// as 0, so a renamed key would lower its counts without an error.
nlohmann::json Board::counters() const
{
    nlohmann::ordered_json j;
    j["virtual_ns"] = cpu_.now();
    j["points"] = cpu_.points();
    j["spi_bytes"] = spi_.frames();
    j["spi_opens"] = spi_.opens();
    j["wake_low_reads"] = gpio_.lowReads(pins::kRadioWake);
    j["ticks"] = watchdog_.ticks();
    j["vcd_changes"] = vcd_ ? vcd_->changes() : 0;
    return j;
}

void Board::note(std::string call)
{
    if (journalFile() != nullptr) {
        // Who made the call, for the file: calls are compared context by context, since
        // interrupts interleave with a task's calls by the time they take.
        const auto *task = cpu_.currentTask();
        // The interrupt test comes first, since a task can be current while an interrupt runs.
        // Before any task runs, the context is "main".
        journalContexts_.push_back(cpu_.inInterrupt() ? std::string("interrupt")
                                   : task != nullptr  ? "task " + std::to_string(cpu_.priorityOf(task))
                                                      : std::string("main"));
    }
    journal_.push_back(std::move(call));
}

void Board::initGeneral()
{
    cpu_.point(costs::kDriverCall);
}

void Board::setSeconds(std::uint32_t seconds)
{
    secondsBase_ = seconds;
    secondsSetAt_ = cpu_.now();
}

std::uint32_t Board::seconds() const
{
    // Whole seconds only: set to 100 at 2.0 s of virtual time, the clock reads 102 at 4.7 s.
    return secondsBase_ + static_cast<std::uint32_t>((cpu_.now() - secondsSetAt_) / costs::kSecond);
}

nlohmann::json Board::report() const
{
    nlohmann::ordered_json j;
    // End reason, time and points come from the CPU's record of the finished run, so call this
    // after powerUp().
    const auto &end = cpu_.runEnd();
    j["end"] = kernel::toString(end.reason);
    j["message"] = end.message;
    j["virtual_ns"] = end.at;
    j["points"] = end.points;
    nlohmann::json lines = nlohmann::json::array();
    for (const auto &line : console_.lines()) {
        lines.push_back({{"t", line.at}, {"text", line.text}});
    }
    j["console"] = lines;
    nlohmann::json faults = nlohmann::json::array();
    for (const auto &fault : faults_.all()) {
        faults.push_back({{"t", fault.at}, {"what", fault.what}});
    }
    j["faults"] = faults;
    nlohmann::json frames = nlohmann::json::array();
    for (const auto &frame : frames_.frames()) {
        // Parsed back from the frame's JSON line, so the report carries the same fields as that
        // line format.
        frames.push_back(nlohmann::json::parse(trace::toJsonLine(frame)));
    }
    j["frames"] = frames;
    return j;
}

}  // namespace board
