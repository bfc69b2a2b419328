/*
 * Serves file and directory calls on FAT12, FAT16 and FAT32 volumes, over a device that reads and
 * writes whole sectors. A path or object call enters its slot through Call, then goes through
 * prepare(), which checks the medium and mounts when needed, or validate(), which matches the
 * object's mount id. Paths resolve entry by entry to a Found; file bytes move along the cluster
 * chain recorded in the FAT. The slot's FATFS is the shared state: one window caches a FAT or
 * directory sector, the other a file data sector, and changes wait there under a dirty flag until
 * the window moves or is flushed. Attaching or detaching a device raises the slot's epoch, which
 * makes a call in progress fail at its next sector access.
 */
#include "board/fat/core.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>

namespace board::fat::detail {

namespace {

// ---- On-disk layout ------------------------------------------------------------------------

constexpr std::uint32_t kNoSector = 0xFFFFFFFF;
// Doubles as FSInfo's own mark for an unknown free count, so syncVolume() can store it
// unconverted.
constexpr std::uint32_t kUnknown = 0xFFFFFFFF;     // free count or hint not known
// Stands in for the end marks of the three FAT types. It lies above every possible n_fatent, so
// validCluster() refuses it.
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFF;  // nextCluster() past the last cluster

// These limits keep cluster numbers below the reserved link values. With 4084 clusters numbered
// from 2, the highest is 4085 (0xFF5), under FAT12's bad-cluster mark 0xFF7.
constexpr std::uint32_t kMaxFat12Clusters = 4084;
constexpr std::uint32_t kMaxFat16Clusters = 65524;
constexpr std::uint32_t kMaxFat32Clusters = 0x0FFFFFF5;
// A FAT32 entry uses 28 of its 32 bits. The top four are dropped on reading and kept as found on
// writing.
constexpr std::uint32_t kFat32Mask = 0x0FFFFFFF;

// Boot sector and BPB.
constexpr std::size_t kBsJump = 0;
// Byte offsets into the sector. Some 16-bit fields sit at odd offsets, such as this one, so they
// are read through ld16() and not through a cast pointer.
constexpr std::size_t kBpbBytesPerSector = 11;
constexpr std::size_t kBpbSectorsPerCluster = 13;
constexpr std::size_t kBpbReservedSectors = 14;
constexpr std::size_t kBpbNumFats = 16;
constexpr std::size_t kBpbRootEntries = 17;
constexpr std::size_t kBpbTotalSectors16 = 19;
constexpr std::size_t kBpbFatSize16 = 22;
constexpr std::size_t kBpbTotalSectors32 = 32;
constexpr std::size_t kBpbFatSize32 = 36;
constexpr std::size_t kBpbFsVersion = 42;
constexpr std::size_t kBpbRootCluster = 44;
constexpr std::size_t kBpbFsInfo = 48;
constexpr std::size_t kBsSignature = 510;
constexpr std::uint16_t kSignature = 0xAA55;

// MBR: the first partition entry.
constexpr std::size_t kMbrPartition1 = 446;
// Counted from the start of the partition entry, not of the sector: the start sector of partition
// 1 lies at 446 + 8 = 454.
constexpr std::size_t kPartitionType = 4;
constexpr std::size_t kPartitionStart = 8;

// FAT32 FSInfo sector.
constexpr std::size_t kFsiLeadSig = 0;
// All three signatures must match before the two counts between them are used.
constexpr std::size_t kFsiStructSig = 484;
constexpr std::size_t kFsiFreeCount = 488;
constexpr std::size_t kFsiNextFree = 492;
constexpr std::size_t kFsiTrailSig = 508;
constexpr std::uint32_t kFsiLeadValue = 0x41615252;
constexpr std::uint32_t kFsiStructValue = 0x61417272;
constexpr std::uint32_t kFsiTrailValue = 0xAA550000;

// Directory entries.
constexpr std::size_t kEntrySize = 32;
// With 512-byte sectors this is 16.
constexpr std::uint32_t kEntriesPerSector = kSectorSize / kEntrySize;
constexpr std::uint32_t kMaxDirEntries = 0x10000;  // a directory is at most 2 MiB
constexpr std::size_t kNameSize = 11;
constexpr std::size_t kBaseSize = 8;
constexpr std::size_t kExtSize = 3;
constexpr std::size_t kDirAttr = 11;
constexpr std::size_t kDirCrtTime = 14;
constexpr std::size_t kDirCrtDate = 16;
constexpr std::size_t kDirAccDate = 18;
constexpr std::size_t kDirClusterHi = 20;
constexpr std::size_t kDirWrtTime = 22;
constexpr std::size_t kDirWrtDate = 24;
constexpr std::size_t kDirClusterLo = 26;
constexpr std::size_t kDirFileSize = 28;
// Long-name entries only: the checksum of the short name they belong to, at an offset that means
// something else in a short entry.
constexpr std::size_t kLfnChecksum = 13;
constexpr BYTE kEndMarker = 0x00;
constexpr BYTE kDeleted = 0xE5;
constexpr BYTE kEscapedE5 = 0x05;  // a name starting with 0xE5 is stored with 0x05
constexpr BYTE kAttrLongName = 0x0F;
// Leaves out the two reserved top bits of the attribute byte.
constexpr BYTE kAttrMask = 0x3F;

// It shares the flag byte with FA_READ and FA_WRITE, so it must stay a bit that neither of them
// uses.
constexpr BYTE kFileModified = 0x40;  // FIL.flag: the entry needs updating at sync

constexpr std::uint32_t kSectorBytes = static_cast<std::uint32_t>(kSectorSize);

using Buffer = std::array<std::uint8_t, kSectorSize>;
using ShortName = std::array<BYTE, kNameSize>;

// Builds the value byte by byte, so alignment and the host's byte order don't matter: 0x55, 0xAA
// gives 0xAA55.
std::uint16_t ld16(const BYTE *p)
{
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

std::uint32_t ld32(const BYTE *p)
{
    // Each byte is widened before its shift; a plain int could not hold a top byte of 0x80 or more
    // shifted by 24.
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

// Stores the low 16 bits and drops the rest, so callers can pass a full cluster number or a packed
// time stamp and shift by 16 for the other half.
void st16(BYTE *p, std::uint32_t v)
{
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
}

void st32(BYTE *p, std::uint32_t v)
{
    st16(p, v);
    st16(p + 2, v >> 16);
}

// Leaves the enclosing function with the first result that isn't FR_OK. Whatever was changed
// before that stays changed, so the order of TRY steps decides what a failure leaves behind.
#define TRY(expr)                          \
    do {                                   \
        const FRESULT tryResult_ = (expr); \
        if (tryResult_ != FR_OK) {         \
            return tryResult_;             \
        }                                  \
    } while (0)

// One counter for all slots, so an object opened on one slot doesn't match the mount of another
// either, until the counter wraps.
std::uint32_t gLastMountId = 0;

std::uint32_t nextMountId()
{
    // Id 0 marks a closed object, which validate() refuses, so the count skips it when it wraps.
    if (++gLastMountId == 0) {
        ++gLastMountId;
    }
    return gLastMountId;
}

// ---- One call on a slot ----------------------------------------------------------------------

// Holds the slot for the length of one call and moves every sector through bounce buffers, so
// that a detach (and a new mount) during an access never sees this call touch the slot again.
class Call {
public:
    // Remembers the device and epoch the call began with; current() compares against these for the
    // rest of the call. The slot itself is not claimed until enter().
    explicit Call(Slot &slot) : slot_(slot), device_(slot.device), epoch_(slot.epoch) {}
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;

    ~Call()
    {
        // A call that enter() refused must leave the busy mark alone, since it belongs to the call
        // it interrupted. An entered call puts back the mark it found, which relies on nested
        // calls ending in reverse order.
        if (entered_) {
            slot_.busy = savedBusy_;
            slot_.busyEpoch = savedEpoch_;
        }
    }

    // FR_TIMEOUT when this call interrupted another one on the same mount.
    FRESULT enter()
    {
        // A busy mark from another epoch belongs to a call whose device has been replaced. Say a
        // call runs at epoch 5 and attach() raises the slot to 6: a new call finds busyEpoch 5,
        // enters, and restores the mark when it ends. The old call then fails at its next sector
        // access.
        if (slot_.busy && slot_.busyEpoch == slot_.epoch) {
            return FR_TIMEOUT;
        }
        savedBusy_ = slot_.busy;
        savedEpoch_ = slot_.busyEpoch;
        slot_.busy = true;
        slot_.busyEpoch = epoch_;
        entered_ = true;
        return FR_OK;
    }

    Slot &slot() { return slot_; }
    FATFS &fs() { return slot_.fs; }
    SectorDevice *device() { return device_; }

    // The pointer alone is not enough: the same device may have been detached and attached again,
    // which leaves the pointer equal but the epoch different.
    bool current() const { return device_ != nullptr && slot_.device == device_ && slot_.epoch == epoch_; }

    // The device fills a buffer on the stack, and `out` is written after the second check. `out`
    // is normally a window in the slot, which a new mount may have taken over while the device was
    // busy.
    FRESULT readSector(std::uint32_t lba, BYTE *out)
    {
        if (!current()) {
            return FR_DISK_ERR;
        }
        Buffer bounce{};
        const DiskResult r = device_->read(lba, Sector{bounce});
        // A successful read still counts as failed when the slot has changed hands meanwhile.
        if (!current() || r != DiskResult::ok) {
            return FR_DISK_ERR;
        }
        std::memcpy(out, bounce.data(), kSectorSize);
        return FR_OK;
    }

    // The device gets a private copy, so a window that changes during the transfer can't alter
    // what is being written.
    FRESULT writeSector(std::uint32_t lba, const BYTE *in)
    {
        if (!current()) {
            return FR_DISK_ERR;
        }
        Buffer bounce{};
        std::memcpy(bounce.data(), in, kSectorSize);
        const DiskResult r = device_->write(lba, ConstSector{bounce});
        // Failing here keeps the caller from clearing a dirty flag that by now may describe
        // another mount's window.
        if (!current() || r != DiskResult::ok) {
            return FR_DISK_ERR;
        }
        return FR_OK;
    }

    // Writes the window back if it holds changes; a FAT sector goes to every FAT copy.
    FRESULT flushWindow()
    {
        FATFS &fs = slot_.fs;
        if (!fs.wflag) {
            return FR_OK;
        }
        const std::uint32_t sect = fs.winsect;
        TRY(writeSector(sect, fs.win));
        // The window only ever holds sectors of the first FAT, and the copies follow at steps of
        // fsize. With fatbase 32, fsize 100 and two FATs, sector 35 is written to 135 as well.
        if (sect >= fs.fatbase && sect - fs.fatbase < fs.fsize) {
            for (std::uint32_t copy = 1; copy < fs.n_fats; ++copy) {
                TRY(writeSector(sect + copy * fs.fsize, fs.win));
            }
        }
        // Cleared after the last copy is out, so a failure part way leaves the window dirty and
        // the next flush writes every copy again.
        fs.wflag = 0;
        return FR_OK;
    }

    // Writes the data window back if it holds changes. File data has no second copy, so one write
    // is enough.
    FRESULT flushData()
    {
        FATFS &fs = slot_.fs;
        if (!fs.dwflag) {
            return FR_OK;
        }
        TRY(writeSector(fs.dwinsect, fs.dwin));
        fs.dwflag = 0;
        return FR_OK;
    }

    // Brings FAT or directory sector `sect` into the window.
    FRESULT moveWindow(std::uint32_t sect)
    {
        FATFS &fs = slot_.fs;
        if (fs.winsect == sect) {
            return FR_OK;
        }
        // If the data window holds `sect` with changes, they must reach the disk before the sector
        // is read from there. Then this window's own changes go out, before the read replaces
        // them.
        TRY(releaseData(sect));
        TRY(flushWindow());
        TRY(readSector(sect, fs.win));
        // Set after the read has succeeded. A failed read leaves the bytes untouched, so the
        // window still holds the sector its old number names.
        fs.winsect = sect;
        return FR_OK;
    }

    // Gives the window to sector `sect` without reading it, for a sector about to be rewritten
    // whole. The window keeps what it holds when it already is that sector.
    FRESULT claimWindow(std::uint32_t sect)
    {
        FATFS &fs = slot_.fs;
        if (fs.winsect != sect) {
            TRY(releaseData(sect));
            TRY(flushWindow());
            // From here the window carries the new number over the old sector's bytes. The caller
            // must fill all of it and set wflag before anything can fail or flush.
            fs.winsect = sect;
        }
        return FR_OK;
    }

    // The same for file data, through the data window.
    FRESULT moveData(std::uint32_t sect)
    {
        FATFS &fs = slot_.fs;
        if (fs.dwinsect == sect) {
            return FR_OK;
        }
        // Mirrors moveWindow(): a changed directory sector with this number has to reach the disk
        // before it is read as file data.
        TRY(releaseWindow(sect));
        TRY(flushData());
        TRY(readSector(sect, fs.dwin));
        fs.dwinsect = sect;
        return FR_OK;
    }

    // The claimWindow() of the data window. The caller fills the sector and sets dwflag;
    // writeBytes() uses it where no old byte of the sector has to survive.
    FRESULT claimData(std::uint32_t sect)
    {
        FATFS &fs = slot_.fs;
        if (fs.dwinsect != sect) {
            TRY(releaseWindow(sect));
            TRY(flushData());
            fs.dwinsect = sect;
        }
        return FR_OK;
    }

    // File data goes first, so a directory entry still waiting in the window is not written ahead
    // of the last data sector. If the data fails, the window stays unwritten and dirty.
    FRESULT flushAll()
    {
        TRY(flushData());
        return flushWindow();
    }

private:
    // A sector lives in one window at most (a cluster freed from a file may become a directory,
    // and back): before the other window takes `sect`, this one lets go of it.
    FRESULT releaseData(std::uint32_t sect)
    {
        FATFS &fs = slot_.fs;
        if (fs.dwinsect == sect) {
            TRY(flushData());
            // Without this the data window would go on answering for a sector that the other
            // window is about to change.
            fs.dwinsect = kNoSector;
        }
        return FR_OK;
    }

    // Counterpart of releaseData(), for when the data window is about to take `sect`.
    FRESULT releaseWindow(std::uint32_t sect)
    {
        FATFS &fs = slot_.fs;
        if (fs.winsect == sect) {
            TRY(flushWindow());
            fs.winsect = kNoSector;
        }
        return FR_OK;
    }

    Slot &slot_;
    SectorDevice *device_;
    std::uint32_t epoch_;
    bool entered_ = false;
    // The busy mark as enter() found it, for the destructor to put back.
    bool savedBusy_ = false;
    std::uint32_t savedEpoch_ = 0;
};

// ---- Geometry and mounting --------------------------------------------------------------------

bool isEndOfChain(const FATFS &fs, std::uint32_t value)
{
    // Each type reserves a range of end marks, not one value: 0xFF8 to 0xFFF on FAT12. The
    // bad-cluster mark just below, 0xFF7, is no end; nextCluster() rejects it as out of range. A
    // FAT32 value must come with its top four bits already masked off, as readFat() delivers it.
    switch (fs.fs_type) {
        case FS_FAT12:
            return value >= 0xFF8;
        case FS_FAT16:
            return value >= 0xFFF8;
        default:
            return value >= 0x0FFFFFF8;
    }
}

// The mark written for a new chain end: all the bits of an entry set, which isEndOfChain() accepts
// for the same type.
std::uint32_t endOfChainValue(const FATFS &fs)
{
    switch (fs.fs_type) {
        case FS_FAT12:
            return 0xFFF;
        case FS_FAT16:
            return 0xFFFF;
        default:
            return kFat32Mask;
    }
}

bool validCluster(const FATFS &fs, std::uint32_t cl)
{
    // The first two FAT entries stand for no cluster, and n_fatent counts them: a volume of 100
    // clusters has n_fatent 102 and clusters 2 to 101.
    return cl >= 2 && cl < fs.n_fatent;
}

std::uint32_t clusterBytes(const FATFS &fs)
{
    return std::uint32_t{fs.csize} * kSectorBytes;
}

// First sector of cluster `cl`; the caller has checked validCluster().
std::uint32_t clusterSector(const FATFS &fs, std::uint32_t cl)
{
    // Any other cluster would put file data over the FAT, a directory or another file.
    assert(validCluster(fs, cl));
    // Data starts with cluster 2. With database 500 and 8 sectors per cluster, cluster 5 starts at
    // 500 + 3 * 8 = 524.
    return fs.database + (cl - 2) * fs.csize;
}

// Reads the BPB in `bs` (the boot sector at `base`) into `fs`. False if it does not describe a
// FAT volume this layer can use.
bool parseBootSector(const BYTE *bs, std::uint32_t base, FATFS &fs)
{
    // `fs` is not written until every test has passed, so a refused sector leaves it as it was.
    // mountVolume() relies on this when it tries sector 0 and then partition 1 with the same
    // struct.
    if (ld16(bs + kBsSignature) != kSignature) {
        return false;
    }
    // An MBR ends in the same signature, so the jump opcode and the fields after it have to tell
    // the two apart.
    const BYTE jump = bs[kBsJump];
    if (jump != 0xEB && jump != 0xE9 && jump != 0xE8) {
        return false;
    }
    if (ld16(bs + kBpbBytesPerSector) != kSectorSize) {
        return false;
    }
    const std::uint32_t spc = bs[kBpbSectorsPerCluster];
    // A power of two shares no bit with the number below it: 8 & 7 is 0, while 6 & 5 is 4 and is
    // refused.
    if (spc == 0 || (spc & (spc - 1)) != 0) {
        return false;
    }
    const std::uint32_t reserved = ld16(bs + kBpbReservedSectors);
    const std::uint32_t nFats = bs[kBpbNumFats];
    const std::uint32_t rootEntries = ld16(bs + kBpbRootEntries);
    const std::uint32_t total16 = ld16(bs + kBpbTotalSectors16);
    // The 16-bit field is 0 when the count is held in the 32-bit one; the FAT size below works the
    // same way.
    const std::uint32_t total = total16 != 0 ? total16 : ld32(bs + kBpbTotalSectors32);
    const std::uint32_t fat16Size = ld16(bs + kBpbFatSize16);
    const std::uint32_t fatSize = fat16Size != 0 ? fat16Size : ld32(bs + kBpbFatSize32);
    if (reserved == 0 || (nFats != 1 && nFats != 2) || total == 0 || fatSize == 0) {
        return false;
    }
    // The fixed root must fill whole sectors, since the data area starts on the sector after it.
    if (rootEntries % kEntriesPerSector != 0) {
        return false;
    }
    const std::uint64_t rootSectors = rootEntries / kEntriesPerSector;
    // Computed in 64 bits, because a damaged FAT size near 2^32 would wrap in 32 bits and pass the
    // next test.
    const std::uint64_t system = reserved + std::uint64_t{fatSize} * nFats + rootSectors;
    // The volume needs room for at least one cluster. The second limit keeps its last sector at
    // 0xFFFFFFFE or below, so no real sector equals kNoSector.
    if (system + spc > total || std::uint64_t{base} + total > 0xFFFFFFFFull) {
        return false;
    }
    // Sectors left over at the end that don't fill a cluster go unused. Example: 65536 sectors, 4
    // per cluster, 1 reserved, two FATs of 64 and 512 root entries (32 sectors) give system = 161
    // and 65375 / 4 = 16343 clusters, which is FAT16.
    const std::uint64_t clusters = (total - system) / spc;
    std::uint64_t fatBytes = 0;
    const std::uint64_t entries = clusters + 2;
    BYTE type = 0;
    // The cluster count alone decides the type, as the FAT format defines it; a type name in the
    // boot sector is not looked at.
    if (clusters <= kMaxFat12Clusters) {
        type = FS_FAT12;
        // One and a half bytes per entry, rounded up: 5 entries take 8 bytes.
        fatBytes = (entries * 3 + 1) / 2;
    } else if (clusters <= kMaxFat16Clusters) {
        type = FS_FAT16;
        fatBytes = entries * 2;
    } else if (clusters <= kMaxFat32Clusters) {
        type = FS_FAT32;
        fatBytes = entries * 4;
    } else {
        return false;
    }
    // The FAT must have an entry for every cluster. readFat() and writeFat() check just the
    // cluster number, so a shorter FAT would send them into the sectors behind it. In the example
    // above 16345 entries need 32690 bytes, and 64 sectors hold 32768.
    if (std::uint64_t{fatSize} * kSectorSize < fatBytes) {
        return false;
    }
    if (type == FS_FAT32) {
        const std::uint32_t root = ld32(bs + kBpbRootCluster);
        // FAT32 keeps its root in a cluster chain, so the fixed root and the 16-bit FAT size must
        // be 0 and the root cluster must be one of the volume's.
        if (rootEntries != 0 || fat16Size != 0 || ld16(bs + kBpbFsVersion) != 0 || root < 2 ||
            root >= entries) {
            return false;
        }
        // On FAT32 dirbase is a cluster number; on the other types it is the first sector of the
        // fixed root, right behind the FATs. dirStart() tells them apart by the type.
        fs.dirbase = root;
    } else {
        if (rootEntries == 0) {
            return false;
        }
        fs.dirbase = base + reserved + fatSize * nFats;
    }
    fs.fs_type = type;
    fs.n_fats = static_cast<BYTE>(nFats);
    fs.csize = static_cast<WORD>(spc);
    fs.n_rootdir = static_cast<WORD>(rootEntries);
    fs.n_fatent = static_cast<DWORD>(entries);
    fs.fsize = fatSize;
    fs.volbase = base;
    fs.fatbase = base + reserved;
    fs.database = base + static_cast<DWORD>(system);
    fs.fsi_sect = 0;
    if (type == FS_FAT32) {
        const std::uint32_t fsi = ld16(bs + kBpbFsInfo);
        // FSInfo has to lie in the reserved sectors, past the boot sector. Otherwise fsi_sect
        // stays 0, which stands for no summary both at mounting and in syncVolume().
        if (fsi >= 1 && fsi < reserved) {
            fs.fsi_sect = base + fsi;
        }
    }
    return true;
}

FRESULT mountVolume(Call &call)
{
    FATFS &fs = call.fs();
    fs = FATFS{};
    // The cleared struct names sector 0 in both windows. Without these two lines the moveWindow(0)
    // below would take the zeroed window for the boot sector and read nothing.
    fs.winsect = kNoSector;
    fs.dwinsect = kNoSector;
    TRY(call.moveWindow(0));

    // Parsed into a separate struct, because fs still has to hold the window and its sector number
    // for the second try.
    FATFS geometry{};
    if (!parseBootSector(fs.win, 0, geometry)) {
        // Not a volume: maybe a partitioned disk with the volume in partition 1.
        if (ld16(fs.win + kBsSignature) != kSignature) {
            return FR_NO_FILESYSTEM;
        }
        const BYTE *entry = fs.win + kMbrPartition1;
        const std::uint32_t start = ld32(entry + kPartitionStart);
        // Partition type 0 marks an unused entry. The other three entries of the table are not
        // tried.
        if (entry[kPartitionType] == 0 || start == 0) {
            return FR_NO_FILESYSTEM;
        }
        TRY(call.moveWindow(start));
        if (!parseBootSector(fs.win, start, geometry)) {
            return FR_NO_FILESYSTEM;
        }
    }

    const BYTE type = geometry.fs_type;
    // The type is held back until the mount is complete. An error in the FSInfo read below then
    // leaves the volume unmounted, and the next path call mounts from the start.
    geometry.fs_type = 0;
    geometry.free_clst = kUnknown;
    geometry.last_clst = kUnknown;
    // The assignment below replaces the whole struct, windows included, so the current window and
    // its number are carried over together.
    geometry.winsect = fs.winsect;
    geometry.dwinsect = kNoSector;
    std::memcpy(geometry.win, fs.win, sizeof fs.win);
    fs = geometry;

    if (type == FS_FAT32 && fs.fsi_sect != 0) {
        TRY(call.moveWindow(fs.fsi_sect));
        if (ld32(fs.win + kFsiLeadSig) == kFsiLeadValue && ld32(fs.win + kFsiStructSig) == kFsiStructValue &&
            ld32(fs.win + kFsiTrailSig) == kFsiTrailValue) {
            const std::uint32_t freeCount = ld32(fs.win + kFsiFreeCount);
            const std::uint32_t nextFree = ld32(fs.win + kFsiNextFree);
            // A count larger than the number of clusters can't be right, so it stays unknown. Both
            // values are hints; allocation goes by the FAT itself.
            if (freeCount <= fs.n_fatent - 2) {
                fs.free_clst = freeCount;
            }
            if (nextFree >= 2 && nextFree < fs.n_fatent) {
                // The disk names the next cluster to try, while allocateCluster() steps forward
                // before it looks. A hint of 2 is therefore kept as 1.
                fs.last_clst = nextFree - 1;
            }
        } else {
            // Without the signatures this is no FSInfo sector, and clearing the number keeps
            // syncVolume() from writing counts into it.
            fs.fsi_sect = 0;
        }
    }
    // The new id cuts off files and directories opened under an earlier mount: validate() no
    // longer matches them.
    fs.id = nextMountId();
    fs.fs_type = type;
    return FR_OK;
}

// Every path call starts here: FatFs's check of the medium, and the lazy mount.
FRESULT prepare(Call &call, bool writing)
{
    Slot &slot = call.slot();
    if (slot.device == nullptr) {
        return FR_NOT_ENABLED;
    }
    const DiskStatus status = slot.device->status();
    if ((status & (kStatusNotInitialised | kStatusNoDisk)) != 0) {
        // Drops the mount, so open objects turn invalid and the next path call mounts again,
        // possibly with another medium in place.
        slot.fs.fs_type = 0;
        return FR_NOT_READY;
    }
    // Tested before the mount, so a call that wants to write fails here without reading a sector.
    if (writing && (status & kStatusWriteProtected) != 0) {
        return FR_WRITE_PROTECTED;
    }
    if (slot.fs.fs_type != 0) {
        return FR_OK;
    }
    return mountVolume(call);
}

// Every object call starts here.
FRESULT validate(Call &call, DWORD id)
{
    Slot &slot = call.slot();
    // Refuses closed objects (id 0), objects of an earlier mount and those on a slot with nothing
    // mounted. No mount is attempted here, since a new mount gets a new id and could never match
    // the object.
    if (id == 0 || slot.device == nullptr || slot.fs.fs_type == 0 || slot.fs.id != id) {
        return FR_INVALID_OBJECT;
    }
    if ((slot.device->status() & (kStatusNotInitialised | kStatusNoDisk)) != 0) {
        return FR_INVALID_OBJECT;
    }
    return FR_OK;
}

// ---- The FAT --------------------------------------------------------------------------------

FRESULT readFat(Call &call, std::uint32_t cl, std::uint32_t &value)
{
    FATFS &fs = call.fs();
    // This check also bounds the sector number below, as parseBootSector() made sure that the FAT
    // covers every valid cluster.
    if (!validCluster(fs, cl)) {
        return FR_INT_ERR;
    }
    switch (fs.fs_type) {
        case FS_FAT12: {
            // Two FAT12 entries share three bytes: cluster 2 takes byte 3 and the low half of byte
            // 4, cluster 3 the high half of byte 4 and byte 5.
            std::uint32_t offset = cl + cl / 2;
            TRY(call.moveWindow(fs.fatbase + offset / kSectorBytes));
            // Kept in a local because the second byte may lie in the next sector. Cluster 341
            // starts at byte 341 + 170 = 511, the last of its sector, and the moveWindow() below
            // then replaces the window.
            const std::uint32_t lo = fs.win[offset % kSectorBytes];
            ++offset;
            TRY(call.moveWindow(fs.fatbase + offset / kSectorBytes));
            const std::uint32_t pair = lo | std::uint32_t{fs.win[offset % kSectorBytes]} << 8;
            value = (cl & 1) != 0 ? pair >> 4 : pair & 0xFFF;
            return FR_OK;
        }
        case FS_FAT16: {
            const std::uint32_t offset = cl * 2;
            TRY(call.moveWindow(fs.fatbase + offset / kSectorBytes));
            value = ld16(fs.win + offset % kSectorBytes);
            return FR_OK;
        }
        default: {
            const std::uint32_t offset = cl * 4;
            TRY(call.moveWindow(fs.fatbase + offset / kSectorBytes));
            value = ld32(fs.win + offset % kSectorBytes) & kFat32Mask;
            return FR_OK;
        }
    }
}

// Changes the link of `cl` in the window. It reaches the disk, and the other FAT copy, when the
// window is flushed.
FRESULT writeFat(Call &call, std::uint32_t cl, std::uint32_t value)
{
    FATFS &fs = call.fs();
    if (!validCluster(fs, cl)) {
        return FR_INT_ERR;
    }
    // A link is free, the end of a chain or a cluster of the volume, and never the cluster
    // itself: any other would be found only later, as a chain that loops or leaves the volume.
    assert(value == 0 || value == endOfChainValue(fs) || (validCluster(fs, value) && value != cl));
    switch (fs.fs_type) {
        case FS_FAT12: {
            std::uint32_t offset = cl + cl / 2;
            const bool odd = (cl & 1) != 0;
            TRY(call.moveWindow(fs.fatbase + offset / kSectorBytes));
            // A FAT12 entry shares one byte with its neighbour, whose half must survive. Writing
            // 0x123 for cluster 3 puts 3 in the high half of byte 4, keeps the low half for
            // cluster 2, and stores 0x12 in byte 5.
            BYTE *p = fs.win + offset % kSectorBytes;
            *p = odd ? static_cast<BYTE>((*p & 0x0F) | ((value << 4) & 0xF0)) : static_cast<BYTE>(value);
            // Set before the window can move: if the second byte lies in the next sector,
            // moveWindow() flushes this half, and without the flag it would be lost.
            fs.wflag = 1;
            ++offset;
            TRY(call.moveWindow(fs.fatbase + offset / kSectorBytes));
            p = fs.win + offset % kSectorBytes;
            *p = odd ? static_cast<BYTE>(value >> 4) : static_cast<BYTE>((*p & 0xF0) | ((value >> 8) & 0x0F));
            fs.wflag = 1;
            return FR_OK;
        }
        case FS_FAT16: {
            const std::uint32_t offset = cl * 2;
            TRY(call.moveWindow(fs.fatbase + offset / kSectorBytes));
            st16(fs.win + offset % kSectorBytes, value);
            fs.wflag = 1;
            return FR_OK;
        }
        default: {
            const std::uint32_t offset = cl * 4;
            TRY(call.moveWindow(fs.fatbase + offset / kSectorBytes));
            BYTE *p = fs.win + offset % kSectorBytes;
            // The reserved top four bits keep the value they had on disk.
            st32(p, (ld32(p) & ~kFat32Mask) | (value & kFat32Mask));
            fs.wflag = 1;
            return FR_OK;
        }
    }
}

// The cluster after `cl` in its chain, or kEndOfChain. A free, reserved, bad or out-of-range
// link is FR_INT_ERR.
FRESULT nextCluster(Call &call, std::uint32_t cl, std::uint32_t &next)
{
    std::uint32_t value = 0;
    TRY(readFat(call, cl, value));
    if (isEndOfChain(call.fs(), value)) {
        next = kEndOfChain;
        return FR_OK;
    }
    // Catches 0, 1, the bad-cluster mark and numbers past the volume, so a caller gets either a
    // usable cluster or kEndOfChain.
    if (!validCluster(call.fs(), value)) {
        return FR_INT_ERR;
    }
    next = value;
    return FR_OK;
}

// Takes a free cluster, marks it as the end of a chain and links it after `prev` (0: a new
// chain). `cl` is 0 when the volume is full.
FRESULT allocateCluster(Call &call, std::uint32_t prev, std::uint32_t &cl)
{
    FATFS &fs = call.fs();
    cl = 0;
    const std::uint32_t clusters = fs.n_fatent - 2;
    // The search starts behind the cluster taken last. An unknown hint becomes 1, so the first
    // candidate is 2.
    std::uint32_t candidate = fs.last_clst < fs.n_fatent ? fs.last_clst : 1;
    // Tries each cluster once, wrapping at the end. With n_fatent 102 and last_clst 100 the order
    // is 101, 2, 3 and so on up to 100.
    for (std::uint32_t tried = 0; tried < clusters; ++tried) {
        ++candidate;
        if (candidate >= fs.n_fatent || candidate < 2) {
            candidate = 2;
        }
        std::uint32_t value = 0;
        TRY(readFat(call, candidate, value));
        if (value == 0) {
            cl = candidate;
            break;
        }
    }
    // A full volume is FR_OK with `cl` 0, so each caller has to test `cl` and choose its own
    // answer.
    if (cl == 0) {
        return FR_OK;
    }
    // The new cluster is marked as an end before `prev` points to it. If the second write fails,
    // the old chain is still whole and one cluster is lost.
    TRY(writeFat(call, cl, endOfChainValue(fs)));
    if (prev != 0) {
        TRY(writeFat(call, prev, cl));
    }
    fs.last_clst = cl;
    // The count may come from a stale FSInfo, so it stops at 0; one less would turn into kUnknown.
    if (fs.free_clst != kUnknown && fs.free_clst != 0) {
        --fs.free_clst;
    }
    fs.fsi_flag = 1;
    return FR_OK;
}

// Frees the chain starting at `cl` (0: nothing to free).
FRESULT freeChain(Call &call, std::uint32_t cl)
{
    FATFS &fs = call.fs();
    if (cl == 0) {
        return FR_OK;
    }
    // A chain can't have more links than the volume has clusters, which bounds the loop on a
    // damaged FAT. last_clst stays as it is, so freed clusters behind it are reused once the
    // search wraps round.
    for (std::uint32_t freed = 0; freed < fs.n_fatent; ++freed) {
        std::uint32_t value = 0;
        TRY(readFat(call, cl, value));
        if (value == 0) {
            return FR_OK;  // ran into a free cluster: a loop that has been freed, or a broken chain
        }
        // The link was read just above; after this write the FAT no longer tells which cluster
        // comes next.
        TRY(writeFat(call, cl, 0));
        fs.fsi_flag = 1;
        if (fs.free_clst != kUnknown) {
            // A count that would pass the number of clusters was wrong before, so it is given up
            // as unknown.
            fs.free_clst = fs.free_clst < fs.n_fatent - 2 ? fs.free_clst + 1 : kUnknown;
        }
        if (isEndOfChain(fs, value)) {
            return FR_OK;
        }
        if (!validCluster(fs, value)) {
            return FR_INT_ERR;
        }
        cl = value;
    }
    return FR_INT_ERR;
}

// Clears a cluster on disk for use as a directory. A first byte of 0 is the end marker, so the
// cluster then reads as holding no entries.
FRESULT zeroCluster(Call &call, std::uint32_t cl)
{
    FATFS &fs = call.fs();
    const std::uint32_t first = clusterSector(fs, cl);
    // Last sector first, so that the window ends on the first one, where "." and ".." go.
    for (std::uint32_t s = fs.csize; s-- > 0;) {
        // Claimed without a read, as the old contents are about to be overwritten. This also makes
        // the data window let go of the sector if it was file data before.
        TRY(call.claimWindow(first + s));
        std::memset(fs.win, 0, sizeof fs.win);
        fs.wflag = 1;
        TRY(call.flushWindow());
    }
    return FR_OK;
}

// Writes the window and the FAT32 free-space summary back.
FRESULT syncVolume(Call &call)
{
    FATFS &fs = call.fs();
    // The file data, the FAT and the directory go out before the summary that describes them.
    TRY(call.flushAll());
    if (fs.fs_type == FS_FAT32 && fs.fsi_flag && fs.fsi_sect != 0) {
        TRY(call.moveWindow(fs.fsi_sect));
        st32(fs.win + kFsiFreeCount, fs.free_clst);
        if (fs.last_clst != kUnknown) {
            // The disk holds the next cluster to try, one past last_clst, wrapping to 2: with
            // n_fatent 102, a last_clst of 101 is stored as 2. mountVolume() takes the 1 off
            // again.
            const std::uint32_t next = fs.last_clst + 1 < fs.n_fatent ? fs.last_clst + 1 : 2;
            st32(fs.win + kFsiNextFree, next);
        }
        fs.wflag = 1;
        TRY(call.flushWindow());
    }
    // Reached when the summary is written or not needed. After an error the flag stays set and the
    // next sync tries again.
    fs.fsi_flag = 0;
    return FR_OK;
}

// Loop detection along a walk of a cluster chain (Brent's): `mark` is a cluster passed earlier
// in the walk; meeting it again means the chain loops. Costs no memory beyond three words, and
// finds a loop within a few times its length.
struct LoopGuard {
    // 0 is no cluster number, so a guard that has not been started matches nothing.
    std::uint32_t mark = 0;
    std::uint32_t power = 1;
    std::uint32_t steps = 0;

    void start(std::uint32_t cl) { *this = LoopGuard{cl, 1, 0}; }

    // The walk moved on to `cl`; false if the chain loops.
    bool step(std::uint32_t cl)
    {
        // For the looping chain 5, 6, 7, 6: start(5) sets the mark to 5, step(6) moves it to 6 and
        // doubles power to 2, step(7) counts one step, and step(6) meets the mark.
        if (cl == mark) {
            return false;
        }
        // The mark moves up after 1, 2, 4, 8 steps and so on. It thus ends up inside the loop,
        // with enough steps ahead to come round to it.
        if (++steps == power) {
            mark = cl;
            power *= 2;
            steps = 0;
        }
        return true;
    }
};

// ---- Directories -----------------------------------------------------------------------------

// A position in a directory.
struct Cursor {
    std::uint32_t sclust = 0;  // first cluster; 0: the fixed root of FAT12/16
    std::uint32_t clust = 0;
    // The sector that holds entry `index`; the two always move together.
    std::uint32_t sect = 0;
    // Counts entries from the start of the directory, not of the sector.
    std::uint32_t index = 0;
    LoopGuard guard;
};

// `dirCluster` 0 names the root directory.
FRESULT dirStart(Call &call, Cursor &cur, std::uint32_t dirCluster)
{
    FATFS &fs = call.fs();
    cur = Cursor{};
    // sclust stays 0 for the fixed root, which is how dirNext() knows to walk plain sectors
    // instead of a chain.
    if (dirCluster == 0 && fs.fs_type != FS_FAT32) {
        cur.sect = fs.dirbase;
        return FR_OK;
    }
    // On FAT32 the root is a chain like any other directory, so 0 is replaced by its first
    // cluster.
    const std::uint32_t cl = dirCluster != 0 ? dirCluster : fs.dirbase;
    if (!validCluster(fs, cl)) {
        return FR_INT_ERR;
    }
    cur.sclust = cl;
    cur.clust = cl;
    cur.sect = clusterSector(fs, cl);
    cur.guard.start(cl);
    return FR_OK;
}

// Moves to the next entry. At the end of the directory `end` is set, unless `stretch` asks for
// the directory to grow by a cluster (FR_DENIED where it cannot).
FRESULT dirNext(Call &call, Cursor &cur, bool stretch, bool &end)
{
    FATFS &fs = call.fs();
    end = false;
    const std::uint32_t next = cur.index + 1;
    if (next >= kMaxDirEntries) {
        end = !stretch;
        return stretch ? FR_DENIED : FR_OK;
    }
    // Within a sector just the index changes. Sector and cluster have to be looked at on every
    // 16th entry, with 512-byte sectors.
    if (next % kEntriesPerSector == 0) {
        if (cur.sclust == 0) {
            // The fixed root has a set number of entries and can't grow, so a request to stretch
            // it is refused.
            if (next >= fs.n_rootdir) {
                end = !stretch;
                return stretch ? FR_DENIED : FR_OK;
            }
            ++cur.sect;
        } else if ((next / kEntriesPerSector) % fs.csize == 0) {
            // The cluster is used up. With 4 sectors of 16 entries each, this happens at entries
            // 64, 128 and so on.
            std::uint32_t cl = 0;
            TRY(nextCluster(call, cur.clust, cl));
            if (cl == kEndOfChain) {
                if (!stretch) {
                    end = true;
                    return FR_OK;
                }
                TRY(allocateCluster(call, cur.clust, cl));
                if (cl == 0) {
                    return FR_DENIED;
                }
                // Whatever the cluster held before would otherwise be read as directory entries.
                TRY(zeroCluster(call, cl));
            }
            if (!cur.guard.step(cl)) {
                return FR_INT_ERR;
            }
            cur.clust = cl;
            cur.sect = clusterSector(fs, cl);
        } else {
            ++cur.sect;
        }
    }
    // Advanced last, so at the end of the directory or after an error the cursor still names the
    // entry it was on.
    cur.index = next;
    return FR_OK;
}

// The entry under the cursor; valid until the window moves.
FRESULT entryAt(Call &call, const Cursor &cur, BYTE *&entry)
{
    TRY(call.moveWindow(cur.sect));
    // Entry 18 is the third of its sector, at byte 2 * 32 = 64. A caller that changes the entry
    // must set wflag itself.
    entry = call.fs().win + (cur.index % kEntriesPerSector) * kEntrySize;
    return FR_OK;
}

// `end` says that no entry follows either; `hidden` covers deleted entries, volume labels and the
// dot entries.
enum class Kind { end, hidden, longName, visible };

Kind kindOf(const BYTE *e)
{
    // The order of tests matters. A deleted long-name entry keeps its attributes, so the first
    // byte is looked at first; a long-name entry has the AM_VOL bit set, so it must be recognised
    // before the volume label.
    if (e[0] == kEndMarker) {
        return Kind::end;
    }
    if (e[0] == kDeleted) {
        return Kind::hidden;
    }
    if ((e[kDirAttr] & kAttrMask) == kAttrLongName) {
        return Kind::longName;
    }
    if ((e[kDirAttr] & AM_VOL) != 0 || e[0] == '.') {
        return Kind::hidden;
    }
    return Kind::visible;
}

// The high half counts on FAT32 alone and is ignored elsewhere. A result of 0 means no cluster, as
// in an empty file.
std::uint32_t entryCluster(const FATFS &fs, const BYTE *e)
{
    std::uint32_t cl = ld16(e + kDirClusterLo);
    if (fs.fs_type == FS_FAT32) {
        cl |= std::uint32_t{ld16(e + kDirClusterHi)} << 16;
    }
    return cl;
}

// Changes just the bytes of the entry. On FAT12 and FAT16 the high half is written as 0.
void setEntryCluster(const FATFS &fs, BYTE *e, std::uint32_t cl)
{
    st16(e + kDirClusterLo, cl);
    st16(e + kDirClusterHi, fs.fs_type == FS_FAT32 ? cl >> 16 : 0);
}

void stampEntry(BYTE *e, bool created)
{
    // The date is in the high 16 bits and the time in the low 16; st16() keeps the low half of
    // what it gets. The access stamp has a date but no time.
    const std::uint32_t now = fatTime();
    if (created) {
        st16(e + kDirCrtTime, now);
        st16(e + kDirCrtDate, now >> 16);
    }
    st16(e + kDirWrtTime, now);
    st16(e + kDirWrtDate, now >> 16);
    st16(e + kDirAccDate, now >> 16);
}

// Links long-name entries to their short one. It runs over the 11 bytes as stored, padding
// included, turning the sum right by one bit before each addition: 0x41 becomes 0xA0, and adding
// 'B' (0x42) gives 0xE2.
BYTE lfnChecksum(const BYTE *name)
{
    BYTE sum = 0;
    for (std::size_t i = 0; i < kNameSize; ++i) {
        sum = static_cast<BYTE>(((sum & 1) << 7) + (sum >> 1) + name[i]);
    }
    return sum;
}

// Turns the padded entry name back into text: "README  TXT" becomes "README.TXT", and a blank
// extension gets no dot. The longest result is 8 + 1 + 3 characters and the terminator.
void fillInfo(const BYTE *e, FILINFO &fno)
{
    std::size_t n = 0;
    std::size_t base = kBaseSize;
    while (base > 0 && e[base - 1] == ' ') {
        --base;
    }
    for (std::size_t i = 0; i < base; ++i) {
        // A stored 0x05 stands for a real first byte of 0xE5, which on disk would mean a deleted
        // entry.
        const BYTE c = (i == 0 && e[0] == kEscapedE5) ? kDeleted : e[i];
        fno.fname[n++] = static_cast<TCHAR>(c);
    }
    std::size_t ext = kExtSize;
    while (ext > 0 && e[kBaseSize + ext - 1] == ' ') {
        --ext;
    }
    if (ext > 0) {
        fno.fname[n++] = '.';
        for (std::size_t i = 0; i < ext; ++i) {
            fno.fname[n++] = static_cast<TCHAR>(e[kBaseSize + i]);
        }
    }
    fno.fname[n] = '\0';
    fno.fattrib = static_cast<BYTE>(e[kDirAttr] & kAttrMask);
    fno.fsize = ld32(e + kDirFileSize);
    fno.fdate = ld16(e + kDirWrtDate);
    fno.ftime = ld16(e + kDirWrtTime);
}

// ---- Names and paths ---------------------------------------------------------------------------

bool isSeparator(char c)
{
    return c == '/' || c == '\\';
}

// `component` as it is stored in a directory entry; false if it is no valid 8.3 name.
bool makeShortName(std::string_view component, ShortName &name)
{
    // "log.txt" becomes "LOG     TXT". Lower-case ASCII letters are raised, so lookups ignore
    // their case; bytes from 0x80 up pass unchanged.
    static constexpr std::string_view kInvalid = "\"*+,:;<=>?[]|\x7F";
    name.fill(' ');
    std::size_t i = 0;
    std::size_t limit = kBaseSize;
    bool inExt = false;
    for (const char ch : component) {
        const auto c = static_cast<BYTE>(ch);
        if (c == '.') {
            // A second dot or a leading one is refused, so "." and ".." can't be used in a path.
            if (inExt || i == 0) {
                return false;
            }
            inExt = true;
            // Jumps to the extension field; the rest of the base keeps the spaces from fill().
            i = kBaseSize;
            limit = kNameSize;
            continue;
        }
        // A part that is too long is refused, not cut: the ninth character of a base name meets i
        // == limit.
        if (c <= ' ' || kInvalid.find(ch) != std::string_view::npos || i >= limit) {
            return false;
        }
        name[i++] = (c >= 'a' && c <= 'z') ? static_cast<BYTE>(c - 'a' + 'A') : c;
    }
    // Just an empty component gets here with nothing stored.
    if (name[0] == ' ') {
        return false;
    }
    if (name[0] == kDeleted) {
        name[0] = kEscapedE5;
    }
    return true;
}

// What a path names.
struct Found {
    bool root = false;         // the root directory itself
    bool exists = false;       // the last component was found
    std::uint32_t parent = 0;  // first cluster of the directory holding it (0: root)
    ShortName name{};
    Cursor at;                 // its entry (when it exists, or once created)
    bool hasLongName = false;  // long-name entries belonging to it start at `longName`
    Cursor longName;
    // A copy of the entry, since the window it was found in may move on. It does not follow later
    // changes to the entry on disk.
    std::array<BYTE, kEntrySize> entry{};
};

// Looks `f.name` up in directory `dirCluster`: FR_OK, or FR_NO_FILE at the end of it.
FRESULT findEntry(Call &call, std::uint32_t dirCluster, Found &f)
{
    Cursor cur;
    TRY(dirStart(call, cur, dirCluster));
    bool inRun = false;
    bool runValid = false;
    BYTE runSum = 0;
    Cursor runStart;
    for (;;) {
        BYTE *e = nullptr;
        TRY(entryAt(call, cur, e));
        const Kind kind = kindOf(e);
        if (kind == Kind::end) {
            return FR_NO_FILE;
        }
        if (kind == Kind::longName) {
            // A long name is spread over several entries in front of its short one. The first
            // entry of such a run sets the checksum, and one that differs spoils the whole run.
            if (!inRun) {
                inRun = true;
                runValid = true;
                runSum = e[kLfnChecksum];
                runStart = cur;
            } else if (e[kLfnChecksum] != runSum) {
                runValid = false;
            }
        } else {
            // Compares all 11 stored bytes, padding included, which is why makeShortName() must
            // produce exactly the on-disk form.
            if (kind == Kind::visible && std::memcmp(e, f.name.data(), kNameSize) == 0) {
                f.at = cur;
                // The run belongs to this entry if its checksum fits the short name. Long-name
                // entries left over from another file are not claimed, so eraseEntry() won't touch
                // them.
                f.hasLongName = inRun && runValid && runSum == lfnChecksum(e);
                f.longName = runStart;
                std::memcpy(f.entry.data(), e, kEntrySize);
                return FR_OK;
            }
            // A run counts only when it stands directly before the short entry, so any other entry
            // breaks it.
            inRun = false;
        }
        bool end = false;
        TRY(dirNext(call, cur, false, end));
        if (end) {
            return FR_NO_FILE;
        }
    }
}

// Walks the path from the root, one component at a time. A missing last component is still FR_OK,
// with exists false and parent set, which is what the creating calls need; a missing one further
// up is FR_NO_PATH.
FRESULT resolve(Call &call, std::string_view path, Found &f)
{
    f = Found{};
    std::size_t pos = 0;
    while (pos < path.size() && isSeparator(path[pos])) {
        ++pos;
    }
    if (pos == path.size()) {
        f.root = true;
        return FR_OK;
    }
    std::uint32_t dir = 0;
    for (;;) {
        std::size_t stop = pos;
        while (stop < path.size() && !isSeparator(path[stop])) {
            ++stop;
        }
        if (!makeShortName(path.substr(pos, stop - pos), f.name)) {
            return FR_INVALID_NAME;
        }
        pos = stop;
        while (pos < path.size() && isSeparator(path[pos])) {
            ++pos;
        }
        // Decided after the separators are skipped, so "/LOG//A.TXT/" names the same entry as
        // "LOG/A.TXT".
        const bool last = pos == path.size();
        const FRESULT rc = findEntry(call, dir, f);
        if (rc == FR_NO_FILE) {
            if (!last) {
                return FR_NO_PATH;
            }
            f.parent = dir;
            return FR_OK;
        }
        TRY(rc);
        if (last) {
            f.exists = true;
            f.parent = dir;
            return FR_OK;
        }
        // Something follows this component, so it has to be a directory.
        if ((f.entry[kDirAttr] & AM_DIR) == 0) {
            return FR_NO_PATH;
        }
        dir = entryCluster(call.fs(), f.entry.data());
    }
}

// resolve() for a call that acts on an entry that must be there: the root is no entry.
FRESULT resolveExisting(Call &call, std::string_view path, Found &f)
{
    TRY(resolve(call, path, f));
    if (f.root) {
        return FR_INVALID_NAME;
    }
    return f.exists ? FR_OK : FR_NO_FILE;
}

// A free slot in `dirCluster`, growing the directory when it has none.
FRESULT allocateEntry(Call &call, std::uint32_t dirCluster, Cursor &cur)
{
    TRY(dirStart(call, cur, dirCluster));
    for (;;) {
        BYTE *e = nullptr;
        TRY(entryAt(call, cur, e));
        // One slot is enough, since new entries are written without a long name.
        if (e[0] == kEndMarker || e[0] == kDeleted) {
            return FR_OK;
        }
        bool end = false;
        // With stretch set dirNext() moves on, grows the directory or fails, and never sets `end`,
        // so this loop needs no test for it.
        TRY(dirNext(call, cur, true, end));
    }
}

// Registers `f.name` (which does not exist) in `f.parent`.
FRESULT createEntry(Call &call, Found &f, BYTE attr, std::uint32_t cl)
{
    Cursor cur;
    TRY(allocateEntry(call, f.parent, cur));
    BYTE *e = nullptr;
    TRY(entryAt(call, cur, e));
    // Clears what a deleted entry may have left in the slot; size and unused fields start at 0.
    std::memset(e, 0, kEntrySize);
    std::memcpy(e, f.name.data(), kNameSize);
    e[kDirAttr] = attr;
    stampEntry(e, true);
    setEntryCluster(call.fs(), e, cl);
    call.fs().wflag = 1;
    std::memcpy(f.entry.data(), e, kEntrySize);
    TRY(call.flushWindow());
    // `f` describes the new entry once it is on disk, so openFile() can go on as if resolve() had
    // found it.
    f.at = cur;
    f.exists = true;
    f.hasLongName = false;
    return FR_OK;
}

// Marks the entry of `f`, and the long-name entries before it, deleted.
FRESULT eraseEntry(Call &call, const Found &f)
{
    // Starts at the first long-name entry when there is one, so no part of the long name is left
    // without its owner.
    Cursor cur = f.hasLongName ? f.longName : f.at;
    for (;;) {
        BYTE *e = nullptr;
        TRY(entryAt(call, cur, e));
        e[0] = kDeleted;
        call.fs().wflag = 1;
        // The short entry is marked last; its index ends the walk.
        if (cur.index >= f.at.index) {
            break;
        }
        bool end = false;
        TRY(dirNext(call, cur, false, end));
        if (end) {
            // The directory ended before the entry that findEntry() had seen in it.
            return FR_INT_ERR;
        }
    }
    return call.flushWindow();
}

// Whether directory `cl` holds anything besides "." and "..".
FRESULT dirIsEmpty(Call &call, std::uint32_t cl, bool &empty)
{
    Cursor cur;
    TRY(dirStart(call, cur, cl));
    empty = true;
    for (;;) {
        BYTE *e = nullptr;
        TRY(entryAt(call, cur, e));
        const Kind kind = kindOf(e);
        if (kind == Kind::end) {
            return FR_OK;
        }
        // Deleted entries, labels and stray long-name entries don't keep a directory from being
        // empty.
        if (kind == Kind::visible) {
            empty = false;
            return FR_OK;
        }
        bool end = false;
        TRY(dirNext(call, cur, false, end));
        if (end) {
            return FR_OK;
        }
    }
}

// Saves the position between readDir() calls. The loop guard goes along, so a looping directory is
// noticed even when each call reads one entry.
void toDir(const Cursor &cur, DIR &dp)
{
    dp.sclust = cur.sclust;
    dp.clust = cur.clust;
    dp.sect = cur.sect;
    dp.index = cur.index;
    dp.mark = cur.guard.mark;
    dp.power = cur.guard.power;
    dp.steps = cur.guard.steps;
}

Cursor fromDir(const DIR &dp)
{
    Cursor cur;
    cur.sclust = dp.sclust;
    cur.clust = dp.clust;
    cur.sect = dp.sect;
    cur.index = dp.index;
    cur.guard = LoopGuard{dp.mark, dp.power, dp.steps};
    return cur;
}

// ---- File data ---------------------------------------------------------------------------------

// Records a failed access in the file, as FatFs does, so later calls on it fail the same way.
FRESULT fail(FIL &fp, FRESULT rc)
{
    fp.err = rc;
    return rc;
}

// As TRY, but the error also sticks to the file. fileStep() records its own error, so plain TRY is
// enough for it.
#define TRY_FILE(fp, expr)                 \
    do {                                   \
        const FRESULT tryResult_ = (expr); \
        if (tryResult_ != FR_OK) {         \
            return fail((fp), tryResult_); \
        }                                  \
    } while (0)

// The walk along the file's chain starts again at cluster `cl` (its first).
void fileStart(FIL &fp, std::uint32_t cl)
{
    LoopGuard guard;
    guard.start(cl);
    fp.mark = guard.mark;
    fp.power = guard.power;
    fp.steps = guard.steps;
}

// The walk along the file's chain moves on to cluster `cl`.
FRESULT fileStep(FIL &fp, std::uint32_t cl)
{
    // Works on a copy of the guard kept in the file, and stores it back when the step is good.
    LoopGuard guard{fp.mark, fp.power, fp.steps};
    if (!guard.step(cl)) {
        return fail(fp, FR_INT_ERR);
    }
    fp.mark = guard.mark;
    fp.power = guard.power;
    fp.steps = guard.steps;
    return FR_OK;
}

FRESULT readBytes(Call &call, FIL &fp, BYTE *dst, std::uint32_t n, std::uint32_t &done)
{
    FATFS &fs = call.fs();
    const std::uint32_t cbytes = clusterBytes(fs);
    // Limits the read to what is left of the file: with size 1000 and position 900, a request for
    // 500 becomes 100. The inner min() keeps the subtraction from wrapping.
    n = std::min(n, fp.fsize - std::min(fp.fptr, fp.fsize));
    while (n > 0) {
        // fp.clust is the cluster of the byte before the position. On a cluster boundary it is
        // therefore still the previous one, and the next is looked up when a byte of it is wanted.
        if (fp.fptr % cbytes == 0) {
            std::uint32_t cl = fp.sclust;
            if (fp.fptr == 0) {
                fileStart(fp, cl);
            } else {
                TRY_FILE(fp, nextCluster(call, fp.clust, cl));
                TRY(fileStep(fp, cl));
            }
            if (!validCluster(fs, cl)) {
                return fail(fp, FR_INT_ERR);  // the chain is shorter than the size says
            }
            fp.clust = cl;
        }
        if (!validCluster(fs, fp.clust)) {
            return fail(fp, FR_INT_ERR);
        }
        // With 4096-byte clusters and 512-byte sectors, position 5000 is 904 bytes into its
        // cluster: second sector, byte 392, so at most 120 bytes come from it.
        const std::uint32_t sect = clusterSector(fs, fp.clust) + (fp.fptr % cbytes) / kSectorBytes;
        const std::uint32_t inSector = fp.fptr % kSectorBytes;
        const std::uint32_t chunk = std::min<std::uint32_t>(n, kSectorBytes - inSector);
        // Whole sectors also pass through the data window, so a read sees bytes that were written
        // but not yet flushed.
        TRY_FILE(fp, call.moveData(sect));
        std::memcpy(dst, fs.dwin + inSector, chunk);
        dst += chunk;
        fp.fptr += chunk;
        // Counted chunk by chunk, so the caller learns how much arrived even if a later chunk
        // fails.
        done += chunk;
        n -= chunk;
    }
    return FR_OK;
}

// Writes `n` bytes from `src` (nullptr: zeros) at the file position. Stops short, with FR_OK,
// when the volume is full.
FRESULT writeBytes(Call &call, FIL &fp, const BYTE *src, std::uint32_t n, std::uint32_t &done)
{
    FATFS &fs = call.fs();
    const std::uint32_t cbytes = clusterBytes(fs);
    // A FAT file size has 32 bits. The cut keeps fptr from wrapping; at the limit nothing is
    // written and the result is FR_OK.
    n = std::min(n, 0xFFFFFFFFu - fp.fptr);
    while (n > 0) {
        if (fp.fptr % cbytes == 0) {
            std::uint32_t cl = fp.sclust;
            if (fp.fptr == 0) {
                // An empty file owns no cluster. Its first one is taken here, and syncFile() later
                // records it in the directory entry.
                if (cl == 0) {
                    TRY_FILE(fp, allocateCluster(call, 0, cl));
                    if (cl == 0) {
                        break;
                    }
                    fp.sclust = cl;
                }
                fileStart(fp, cl);
            } else {
                TRY_FILE(fp, nextCluster(call, fp.clust, cl));
                if (cl == kEndOfChain) {
                    TRY_FILE(fp, allocateCluster(call, fp.clust, cl));
                    // The volume is full: the loop ends with FR_OK and `done` short of the
                    // request.
                    if (cl == 0) {
                        break;
                    }
                }
                TRY(fileStep(fp, cl));
            }
            if (!validCluster(fs, cl)) {
                return fail(fp, FR_INT_ERR);
            }
            fp.clust = cl;
        }
        if (!validCluster(fs, fp.clust)) {
            return fail(fp, FR_INT_ERR);
        }
        const std::uint32_t sect = clusterSector(fs, fp.clust) + (fp.fptr % cbytes) / kSectorBytes;
        const std::uint32_t inSector = fp.fptr % kSectorBytes;
        const std::uint32_t chunk = std::min<std::uint32_t>(n, kSectorBytes - inSector);
        const bool whole = chunk == kSectorBytes;
        // fptr - inSector is where the sector starts in the file. With size 1024, a write at 1024
        // needs no read, and the zero fill keeps old disk contents out of the rest of the sector.
        if (fp.fptr - inSector >= fp.fsize) {
            // Nothing of the file in this sector yet: what it held before is of no interest.
            TRY_FILE(fp, call.claimData(sect));
            std::memset(fs.dwin, 0, sizeof fs.dwin);
        } else if (whole) {
            TRY_FILE(fp, call.claimData(sect));
        } else {
            // Part of the sector holds file bytes that must survive, so it is read first.
            TRY_FILE(fp, call.moveData(sect));
        }
        if (src != nullptr) {
            std::memcpy(fs.dwin + inSector, src, chunk);
            src += chunk;
        } else {
            std::memset(fs.dwin + inSector, 0, chunk);
        }
        fs.dwflag = 1;
        fp.fptr += chunk;
        // Overwriting inside the file leaves the size alone; it grows when the position passes it.
        fp.fsize = std::max(fp.fsize, fp.fptr);
        fp.flag |= kFileModified;
        done += chunk;
        n -= chunk;
    }
    return FR_OK;
}

// Moves the position to `ofs` (at most the size) along the chain.
FRESULT walkTo(Call &call, FIL &fp, std::uint32_t ofs)
{
    FATFS &fs = call.fs();
    if (ofs == 0) {
        fp.fptr = 0;
        fp.clust = 0;
        return FR_OK;
    }
    const std::uint32_t cbytes = clusterBytes(fs);
    // Counts the cluster of the last byte before `ofs`, to match fp.clust: with 4096-byte
    // clusters, 4096 still gives cluster 0 of the chain and 4097 gives cluster 1.
    const std::uint32_t target = (ofs - 1) / cbytes;
    std::uint32_t cl = fp.sclust;
    std::uint32_t index = 0;
    // Links lead forward only. If the target is not behind the current cluster the walk goes on
    // from there, keeping its loop guard; otherwise it starts again at the first cluster.
    if (fp.fptr > 0 && fp.clust != 0 && (fp.fptr - 1) / cbytes <= target) {
        cl = fp.clust;
        index = (fp.fptr - 1) / cbytes;
    } else {
        fileStart(fp, cl);
    }
    if (!validCluster(fs, cl)) {
        return fail(fp, FR_INT_ERR);
    }
    while (index < target) {
        TRY_FILE(fp, nextCluster(call, cl, cl));
        if (cl == kEndOfChain) {
            return fail(fp, FR_INT_ERR);
        }
        TRY(fileStep(fp, cl));
        ++index;
    }
    // The position changes once the whole walk has succeeded.
    fp.fptr = ofs;
    fp.clust = cl;
    return FR_OK;
}

FRESULT syncFile(Call &call, FIL &fp)
{
    FATFS &fs = call.fs();
    if ((fp.flag & FA_WRITE) == 0) {
        return FR_OK;
    }
    if ((fp.flag & kFileModified) != 0) {
        // The entry is found again by the sector and slot kept since opening, without a path
        // lookup.
        TRY(call.moveWindow(fp.dir_sect));
        BYTE *e = fs.win + (fp.dir_index % kEntriesPerSector) * kEntrySize;
        e[kDirAttr] |= AM_ARC;
        setEntryCluster(fs, e, fp.sclust);
        st32(e + kDirFileSize, fp.fsize);
        stampEntry(e, false);
        fs.wflag = 1;
    }
    TRY(syncVolume(call));
    // Cleared after everything is written, so a failed sync can be repeated and updates the entry
    // again.
    fp.flag = static_cast<BYTE>(fp.flag & ~kFileModified);
    return FR_OK;
}

// Empties the file `f`: its entry first, so that an interruption leaves lost clusters at worst.
FRESULT truncateEntry(Call &call, Found &f)
{
    FATFS &fs = call.fs();
    // Taken before the entry is cleared, as it is the last record of where the chain starts.
    const std::uint32_t old = entryCluster(fs, f.entry.data());
    BYTE *e = nullptr;
    TRY(entryAt(call, f.at, e));
    setEntryCluster(fs, e, 0);
    st32(e + kDirFileSize, 0);
    stampEntry(e, false);
    fs.wflag = 1;
    // The emptied entry must be on disk before the first cluster is freed; otherwise it could name
    // clusters that are already free or in other use.
    TRY(call.flushWindow());
    TRY(freeChain(call, old));
    return syncVolume(call);
}

}  // namespace

// ---- Slots --------------------------------------------------------------------------------------

void attach(Slot &slot, SectorDevice &device)
{
    slot.device = &device;
    // Makes any call in progress stale, even if the same device is attached again. Clearing the
    // type makes the next path call mount.
    ++slot.epoch;
    slot.fs.fs_type = 0;
}

// Writes nothing back: changes still in the windows are given up, so files have to be synced or
// closed before this.
void detach(Slot &slot)
{
    slot.device = nullptr;
    ++slot.epoch;
    slot.fs.fs_type = 0;
}

// Keeps the device and the epoch and just drops the mount. Open objects turn invalid, and the next
// path call reads the volume's layout again.
void forget(Slot &slot)
{
    slot.fs.fs_type = 0;
}

// ---- Path calls ---------------------------------------------------------------------------------

FRESULT mount(Slot &slot)
{
    Call call(slot);
    TRY(call.enter());
    // Asks for no write access, so a write-protected medium can be mounted. On a mounted volume
    // this checks the medium and does nothing more.
    return prepare(call, false);
}

FRESULT openFile(Slot &slot, FIL &fp, std::string_view path, BYTE mode)
{
    // Cleared first, so after a failed open the object is refused by validate().
    fp.id = 0;
    Call call(slot);
    TRY(call.enter());
    constexpr BYTE kCreateModes = FA_CREATE_ALWAYS | FA_CREATE_NEW | FA_OPEN_ALWAYS;
    // Drops unknown bits, among them the one that kFileModified uses in FIL.flag.
    mode &= FA_READ | FA_WRITE | kCreateModes;
    // The create modes count as writing even without FA_WRITE, since they may add or empty an
    // entry.
    TRY(prepare(call, (mode & (FA_WRITE | kCreateModes)) != 0));
    Found f;
    TRY(resolve(call, path, f));
    if (f.root) {
        return FR_INVALID_NAME;
    }
    bool changed = false;
    if ((mode & kCreateModes) != 0) {
        if (!f.exists) {
            TRY(createEntry(call, f, AM_ARC, 0));
            changed = true;
        } else if ((f.entry[kDirAttr] & (AM_RDO | AM_DIR)) != 0) {
            // Applies to each create mode, FA_OPEN_ALWAYS included: a directory or read-only file
            // can't be opened through them.
            return FR_DENIED;
        } else if ((mode & FA_CREATE_NEW) != 0) {
            return FR_EXIST;
        } else if ((mode & FA_CREATE_ALWAYS) != 0) {
            TRY(truncateEntry(call, f));
            // truncateEntry() changed the entry in the window; the copy has to follow, because the
            // FIL is filled from it below.
            st32(f.entry.data() + kDirFileSize, 0);
            setEntryCluster(call.fs(), f.entry.data(), 0);
            changed = true;
        }
    } else {
        if (!f.exists || (f.entry[kDirAttr] & AM_DIR) != 0) {
            return FR_NO_FILE;
        }
        if ((mode & FA_WRITE) != 0 && (f.entry[kDirAttr] & AM_RDO) != 0) {
            return FR_DENIED;
        }
    }
    const FATFS &fs = call.fs();
    fp.fsize = ld32(f.entry.data() + kDirFileSize);
    fp.fptr = 0;
    fp.sclust = entryCluster(fs, f.entry.data());
    fp.clust = 0;
    fp.dir_sect = f.at.sect;
    // The slot within the sector, not within the directory, so it fits a byte.
    fp.dir_index = static_cast<BYTE>(f.at.index % kEntriesPerSector);
    fp.flag = static_cast<BYTE>((mode & (FA_READ | FA_WRITE)) | (changed ? kFileModified : 0));
    fp.err = 0;
    // Set last, so the object becomes valid when all its fields are in place.
    fp.id = fs.id;
    return FR_OK;
}

FRESULT openDir(Slot &slot, DIR &dp, std::string_view path)
{
    // As in openFile(), a failed call leaves an object that validate() refuses.
    dp.id = 0;
    Call call(slot);
    TRY(call.enter());
    TRY(prepare(call, false));
    Found f;
    TRY(resolve(call, path, f));
    // Stays 0 for the root, which dirStart() turns into the fixed area or the FAT32 root chain.
    std::uint32_t cl = 0;
    if (!f.root) {
        if (!f.exists || (f.entry[kDirAttr] & AM_DIR) == 0) {
            return FR_NO_PATH;
        }
        cl = entryCluster(call.fs(), f.entry.data());
    }
    Cursor cur;
    TRY(dirStart(call, cur, cl));
    toDir(cur, dp);
    dp.end = 0;
    dp.id = call.fs().id;
    return FR_OK;
}

FRESULT unlink(Slot &slot, std::string_view path)
{
    Call call(slot);
    TRY(call.enter());
    TRY(prepare(call, true));
    Found f;
    TRY(resolveExisting(call, path, f));
    const BYTE attr = f.entry[kDirAttr];
    if ((attr & AM_RDO) != 0) {
        return FR_DENIED;
    }
    const std::uint32_t cl = entryCluster(call.fs(), f.entry.data());
    if ((attr & AM_DIR) != 0) {
        if (cl == 0) {
            return FR_INT_ERR;  // a directory entry pointing at the root
        }
        bool empty = false;
        TRY(dirIsEmpty(call, cl, empty));
        if (!empty) {
            return FR_DENIED;
        }
    }
    // The entry goes before the chain, so an interruption leaves lost clusters and not an entry
    // that names free ones. An empty file has `cl` 0, and freeChain() then does nothing.
    TRY(eraseEntry(call, f));
    TRY(freeChain(call, cl));
    return syncVolume(call);
}

FRESULT makeDir(Slot &slot, std::string_view path)
{
    Call call(slot);
    TRY(call.enter());
    TRY(prepare(call, true));
    Found f;
    TRY(resolve(call, path, f));
    if (f.root || f.exists) {
        return FR_EXIST;
    }
    FATFS &fs = call.fs();
    std::uint32_t cl = 0;
    // The new directory is complete on disk before createEntry() makes it reachable from its
    // parent.
    TRY(allocateCluster(call, 0, cl));
    if (cl == 0) {
        return FR_DENIED;
    }
    TRY(zeroCluster(call, cl));
    // zeroCluster() ended on this sector, so the window already holds it, all zero, and nothing is
    // read.
    TRY(call.moveWindow(clusterSector(fs, cl)));
    BYTE *dot = fs.win;
    BYTE *dotdot = fs.win + kEntrySize;
    std::memset(dot, ' ', kNameSize);
    dot[0] = '.';
    dot[kDirAttr] = AM_DIR;
    stampEntry(dot, true);
    setEntryCluster(fs, dot, cl);
    // The second entry starts as a copy of the first and differs in its second dot and its
    // cluster.
    std::memcpy(dotdot, dot, kEntrySize);
    dotdot[1] = '.';
    // For a directory in the root this is 0, also on FAT32, as the format wants it for "..".
    setEntryCluster(fs, dotdot, f.parent);
    fs.wflag = 1;
    TRY(call.flushWindow());
    const FRESULT rc = createEntry(call, f, AM_DIR, cl);
    if (rc != FR_OK) {
        // Gives the cluster back if the slot still has the same mount; otherwise the FAT in the
        // slot is no longer the one it came from. The caller gets the error of createEntry(), not
        // one from the cleanup.
        if (call.current()) {
            (void)freeChain(call, cl);
            (void)syncVolume(call);
        }
        return rc;
    }
    return syncVolume(call);
}

FRESULT stat(Slot &slot, std::string_view path, FILINFO *fno)
{
    Call call(slot);
    TRY(call.enter());
    TRY(prepare(call, false));
    Found f;
    TRY(resolveExisting(call, path, f));
    // A null `fno` turns the call into a test of whether the entry exists.
    if (fno != nullptr) {
        fillInfo(f.entry.data(), *fno);
    }
    return FR_OK;
}

FRESULT setAttributes(Slot &slot, std::string_view path, BYTE attr, BYTE mask)
{
    Call call(slot);
    TRY(call.enter());
    TRY(prepare(call, true));
    Found f;
    TRY(resolveExisting(call, path, f));
    // Keeps the directory and volume label bits out of reach, as changing them would alter what
    // the entry is.
    mask &= AM_RDO | AM_HID | AM_SYS | AM_ARC;
    BYTE *e = nullptr;
    TRY(entryAt(call, f.at, e));
    // Bits outside the mask keep their value: attr 0x01 with mask 0x21 on an entry with 0x20 gives
    // 0x01.
    e[kDirAttr] = static_cast<BYTE>((attr & mask) | (e[kDirAttr] & ~mask));
    call.fs().wflag = 1;
    TRY(call.flushWindow());
    return syncVolume(call);
}

// ---- Object calls -------------------------------------------------------------------------------

FRESULT read(Slot &slot, FIL &fp, void *buff, UINT btr, UINT &br)
{
    // Set before any check, so a refused call reports 0 bytes.
    br = 0;
    Call call(slot);
    TRY(call.enter());
    TRY(validate(call, fp.id));
    if (fp.err != FR_OK) {
        return static_cast<FRESULT>(fp.err);
    }
    if ((fp.flag & FA_READ) == 0) {
        return FR_DENIED;
    }
    std::uint32_t done = 0;
    const FRESULT rc = readBytes(call, fp, static_cast<BYTE *>(buff), btr, done);
    // Reported after a failure too, because the position has moved by that much.
    br = done;
    return rc;
}

FRESULT write(Slot &slot, FIL &fp, const void *buff, UINT btw, UINT &bw)
{
    bw = 0;
    Call call(slot);
    TRY(call.enter());
    TRY(validate(call, fp.id));
    if (fp.err != FR_OK) {
        return static_cast<FRESULT>(fp.err);
    }
    if ((fp.flag & FA_WRITE) == 0) {
        return FR_DENIED;
    }
    std::uint32_t done = 0;
    const FRESULT rc = writeBytes(call, fp, static_cast<const BYTE *>(buff), btw, done);
    // FR_OK with `bw` below `btw` means the volume is full. The last bytes may still be in the
    // data window until a sync, a close or a move of that window.
    bw = done;
    return rc;
}

FRESULT seek(Slot &slot, FIL &fp, DWORD ofs)
{
    Call call(slot);
    TRY(call.enter());
    TRY(validate(call, fp.id));
    if (fp.err != FR_OK) {
        return static_cast<FRESULT>(fp.err);
    }
    if (ofs <= fp.fsize) {
        return walkTo(call, fp, ofs);
    }
    if ((fp.flag & FA_WRITE) == 0) {
        // Without write access the file can't grow, so the position stops at its end.
        return walkTo(call, fp, fp.fsize);
    }
    // Past the end the file is filled with zeros: with size 100 and `ofs` 1000, the walk goes to
    // 100 and 900 zeros follow. On a full volume the result is FR_OK with the position short of
    // `ofs`.
    TRY(walkTo(call, fp, fp.fsize));
    std::uint32_t done = 0;
    return writeBytes(call, fp, nullptr, ofs - fp.fsize, done);
}

FRESULT sync(Slot &slot, FIL &fp)
{
    Call call(slot);
    TRY(call.enter());
    TRY(validate(call, fp.id));
    // Unlike read(), write() and seek(), this does not look at fp.err, so what was written before
    // a failure can still be saved.
    return syncFile(call, fp);
}

FRESULT close(Slot &slot, FIL &fp)
{
    Call call(slot);
    TRY(call.enter());
    TRY(validate(call, fp.id));
    const FRESULT rc = syncFile(call, fp);
    // Closed even when the sync failed, so the returned result is the one report of that failure.
    fp.id = 0;
    return rc;
}

FRESULT readDir(Slot &slot, DIR &dp, FILINFO *fno)
{
    Call call(slot);
    TRY(call.enter());
    TRY(validate(call, dp.id));
    Cursor cur = fromDir(dp);
    // A null `fno` rewinds to the first entry and starts the loop guard afresh.
    if (fno == nullptr) {
        TRY(dirStart(call, cur, cur.sclust));
        toDir(cur, dp);
        dp.end = 0;
        return FR_OK;
    }
    fno->fname[0] = '\0';
    while (!dp.end) {
        BYTE *e = nullptr;
        TRY(entryAt(call, cur, e));
        const Kind kind = kindOf(e);
        if (kind == Kind::end) {
            dp.end = 1;
            break;
        }
        if (kind == Kind::visible) {
            // Copied before dirNext(), which may bring a FAT sector into the window that `e`
            // points into.
            fillInfo(e, *fno);
        }
        bool end = false;
        const FRESULT rc = dirNext(call, cur, false, end);
        if (rc != FR_OK) {
            // The stored position has not moved, so the next call tries the same entry again.
            return rc;
        }
        toDir(cur, dp);
        // Reaching the end is remembered and not reported yet: the last visible entry is still
        // returned, and the call after it finds `end` set.
        dp.end = end ? 1 : 0;
        if (kind == Kind::visible) {
            return FR_OK;
        }
    }
    // An empty name with FR_OK tells the caller that there are no more entries.
    fno->fname[0] = '\0';
    return FR_OK;
}

FRESULT closeDir(Slot &slot, DIR &dp)
{
    Call call(slot);
    TRY(call.enter());
    TRY(validate(call, dp.id));
    // A directory object holds no unsaved changes, so clearing the id is all that closing takes.
    dp.id = 0;
    return FR_OK;
}

}  // namespace board::fat::detail
