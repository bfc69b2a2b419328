#pragma once
// The SD card in the controller's slot: a block device over an image file on the host (a raw
// FAT volume, or an MBR disk with the volume in partition 1). Every write goes to the file at
// once, so the image persists across power-ups and processes, as a real card does.
//
// Bus face: the sector device the FAT volume reads and writes while the firmware holds the card,
// plus initialize(), which the SD-card driver calls when the firmware opens the card.
// Control face: presence, write-protect, failing sectors, counters, and a direct door to the
// image for writers outside the controller.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "board/costs.hpp"
#include "board/fat/sector_device.hpp"

namespace board::devices {

// What each access to the card charges.
struct SdCardCosts {
    costs::Nanos sectorRead = costs::kSdSectorRead;
    costs::Nanos sectorWrite = costs::kSdSectorWrite;
    costs::Nanos mount = costs::kSdMount;
};

class SdCard final : public fat::SectorDevice {
public:
    // Charges virtual time for one access; the board wires it to the virtual CPU. It is a
    // preemption point: interrupt handlers may run inside it, and may even remove the card.
    using Charge = std::function<void(costs::Nanos)>;

    using Costs = SdCardCosts;

    // Opens `image` for reading and writing; std::system_error if it cannot be opened.
    // The card starts present, writable and without faults.
    explicit SdCard(const std::filesystem::path &image, Charge charge = {}, Costs costs = {});
    ~SdCard() override;
    SdCard(const SdCard &) = delete;
    SdCard &operator=(const SdCard &) = delete;

    // ---- bus face

    // The card's power-up and init sequence. Charges the mount cost; counts a mount when the
    // card is present. Returns the status after it.
    fat::DiskStatus initialize();

    // Absent: no disk (and not initialised). Present: write-protected or 0.
    fat::DiskStatus status() override;

    // Each access charges its cost first, then fails if the card is absent (notReady), the
    // sector is set to fail (error), lies past the end of the image (error) or, for a write,
    // the card is write-protected (writeProtected).
    fat::DiskResult read(std::uint32_t lba, fat::Sector out) override;
    fat::DiskResult write(std::uint32_t lba, fat::ConstSector in) override;

    // ---- control face

    void insert() { present_ = true; }
    void remove() { present_ = false; }
    bool present() const { return present_; }

    void setWriteProtected(bool on) { writeProtected_ = on; }
    bool writeProtected() const { return writeProtected_; }

    // From now on, reads (writes) of sectors first .. first + count - 1 fail.
    void failReads(std::uint32_t first, std::uint32_t count = 1);
    void failWrites(std::uint32_t first, std::uint32_t count = 1);
    void clearFaults();

    std::uint64_t mounts() const { return mounts_; }
    std::uint64_t sectorsRead() const { return sectorsRead_; }        // successful reads
    std::uint64_t sectorsWritten() const { return sectorsWritten_; }  // successful writes

    // A write the host could not make (a full disk under the image, a file size limit, an I/O
    // error) is the host's failure, not the card's: `hook` hears of the first with its errno, and
    // from then on the image takes no write at all, so that it stays as the last whole write
    // left it. The write itself fails as a failing sector does.
    using HostFailure = std::function<void(int error)>;
    void onHostFailure(HostFailure hook) { onHostFailure_ = std::move(hook); }
    bool hostFailed() const { return hostFailed_; }

    // Whole sectors in the image file now.
    std::uint32_t sectorCount() const;
    const std::filesystem::path &image() const { return image_; }

    // The image itself, for writers outside the controller (the pulser, tests): no costs, no
    // counters, no faults, no presence or write-protect. Valid as long as the card.
    fat::SectorDevice &direct() { return direct_; }

private:
    struct Range {
        std::uint32_t first;
        std::uint32_t count;
        bool contains(std::uint32_t lba) const { return lba >= first && lba - first < count; }
    };

    class Direct final : public fat::SectorDevice {
    public:
        explicit Direct(SdCard &card) : card_(card) {}
        fat::DiskStatus status() override { return 0; }
        fat::DiskResult read(std::uint32_t lba, fat::Sector out) override;
        fat::DiskResult write(std::uint32_t lba, fat::ConstSector in) override;

    private:
        SdCard &card_;
    };

    void charge(costs::Nanos cost) const;
    bool readImage(std::uint32_t lba, fat::Sector out) const;
    bool writeImage(std::uint32_t lba, fat::ConstSector in);
    static bool inAny(const std::vector<Range> &ranges, std::uint32_t lba);

    std::filesystem::path image_;
    int fd_ = -1;
    Charge charge_;
    Costs costs_;
    bool present_ = true;
    bool writeProtected_ = false;
    std::vector<Range> failingReads_;
    std::vector<Range> failingWrites_;
    std::uint64_t mounts_ = 0;
    std::uint64_t sectorsRead_ = 0;
    std::uint64_t sectorsWritten_ = 0;
    HostFailure onHostFailure_;
    bool hostFailed_ = false;
    Direct direct_{*this};
};

}  // namespace board::devices
