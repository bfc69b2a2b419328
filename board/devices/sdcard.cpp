/*
 * Serves sector reads and writes from an image file on the host, behaving as a card that can be
 * absent, write-protected or faulty. Card accesses first charge their virtual time, then check the
 * card's state and the injected fault ranges, and only then reach readImage or writeImage. Direct
 * goes straight to those two helpers, so it costs no time, moves no counter and ignores absence,
 * protection and injected faults.
 */
#include "board/devices/sdcard.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace board::devices {

namespace {

off_t offsetOf(std::uint32_t lba)
{
    // Both factors are widened before multiplying, so offsets beyond 4 GiB do not wrap in 32 bits.
    return static_cast<off_t>(lba) * static_cast<off_t>(fat::kSectorSize);
}

}  // namespace

SdCard::SdCard(const std::filesystem::path &image, Charge charge, Costs costs)
    : image_(image), charge_(std::move(charge)), costs_(costs)
{
    // Opened for writing even if the card is write-protected, as protection is only a flag checked
    // in write. If this throws, the destructor does not run, so close never sees a negative
    // descriptor.
    fd_ = ::open(image_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
        throw std::system_error(errno, std::generic_category(), "SD card image " + image_.string());
    }
}

SdCard::~SdCard()
{
    ::close(fd_);
}

fat::DiskStatus SdCard::initialize()
{
    // The mount time is charged even with no card present, but only a present card counts as
    // mounted.
    charge(costs_.mount);
    if (present_) {
        ++mounts_;
    }
    return status();
}

fat::DiskStatus SdCard::status()
{
    // Absence comes first: a missing card reports no disk whatever its write protection.
    if (!present_) {
        return fat::kStatusNoDisk | fat::kStatusNotInitialised;
    }
    return writeProtected_ ? fat::kStatusWriteProtected : fat::DiskStatus{0};
}

fat::DiskResult SdCard::read(std::uint32_t lba, fat::Sector out)
{
    // Charged before any check, so a refused or failed read takes as long as a good one;
    // sectorsRead_ counts successes only.
    charge(costs_.sectorRead);
    if (!present_) {
        return fat::DiskResult::notReady;
    }
    if (inAny(failingReads_, lba) || !readImage(lba, out)) {
        return fat::DiskResult::error;
    }
    ++sectorsRead_;
    return fat::DiskResult::ok;
}

fat::DiskResult SdCard::write(std::uint32_t lba, fat::ConstSector in)
{
    charge(costs_.sectorWrite);
    if (!present_) {
        return fat::DiskResult::notReady;
    }
    if (writeProtected_) {
        return fat::DiskResult::writeProtected;
    }
    if (inAny(failingWrites_, lba) || !writeImage(lba, in)) {
        return fat::DiskResult::error;
    }
    ++sectorsWritten_;
    return fat::DiskResult::ok;
}

void SdCard::failReads(std::uint32_t first, std::uint32_t count)
{
    // Ranges add up, and overlapping ones are harmless because a single match fails the sector;
    // clearFaults drops them all.
    failingReads_.push_back(Range{first, count});
}

void SdCard::failWrites(std::uint32_t first, std::uint32_t count)
{
    failingWrites_.push_back(Range{first, count});
}

void SdCard::clearFaults()
{
    failingReads_.clear();
    failingWrites_.clear();
}

std::uint32_t SdCard::sectorCount() const
{
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        // With a size of 0, writeImage finds every sector past the end and refuses it.
        return 0;
    }
    // The division drops a partial sector at the end of the image, so it cannot be written.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(st.st_size) / fat::kSectorSize);
}

void SdCard::charge(costs::Nanos cost) const
{
    if (charge_) {
        charge_(cost);
    }
}

bool SdCard::readImage(std::uint32_t lba, fat::Sector out) const
{
    std::size_t done = 0;
    while (done < out.size()) {
        // pread may return fewer bytes than asked, so the loop resumes at `done`. On failure `out`
        // can already hold part of the sector.
        const ssize_t n =
            ::pread(fd_, out.data() + done, out.size() - done, offsetOf(lba) + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;  // an error, or a sector past the end of the image
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool SdCard::writeImage(std::uint32_t lba, fat::ConstSector in)
{
    // A card does not grow: a sector past the end of the image does not exist.
    if (hostFailed_ || lba >= sectorCount()) {
        return false;
    }
    std::size_t done = 0;
    while (done < in.size()) {
        const ssize_t n =
            ::pwrite(fd_, in.data() + done, in.size() - done, offsetOf(lba) + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // Set before the handler runs, so a write made from inside it is refused. A write of
            // zero bytes sets no errno and is reported as ENOSPC.
            hostFailed_ = true;
            if (onHostFailure_) {
                onHostFailure_(n < 0 ? errno : ENOSPC);
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool SdCard::inAny(const std::vector<Range> &ranges, std::uint32_t lba)
{
    for (const Range &r : ranges) {
        if (r.contains(lba)) {
            return true;
        }
    }
    return false;
}

fat::DiskResult SdCard::Direct::read(std::uint32_t lba, fat::Sector out)
{
    return card_.readImage(lba, out) ? fat::DiskResult::ok : fat::DiskResult::error;
}

fat::DiskResult SdCard::Direct::write(std::uint32_t lba, fat::ConstSector in)
{
    return card_.writeImage(lba, in) ? fat::DiskResult::ok : fat::DiskResult::error;
}

}  // namespace board::devices
