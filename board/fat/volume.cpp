/*
 * Turns the engine's open, transfer and close steps into single calls on whole files and
 * directories. The constructor only attaches the device, so a medium without a volume shows up at
 * the first call. Each later operation starts by forgetting the mount, then runs its engine steps
 * on the one slot, with FIL and DIR objects that live no longer than the call. Both forms of write
 * and append end in writeAt, differing in open mode and start position.
 */
#include "board/fat/volume.hpp"

#include <limits>

namespace board::fat {

namespace {

Entry toEntry(const FILINFO &fno)
{
    Entry e;
    e.name = fno.fname;
    e.size = fno.fsize;
    e.attributes = fno.fattrib;
    e.date = fno.fdate;
    e.time = fno.ftime;
    return e;
}

}  // namespace

Volume::Volume(SectorDevice &device)
{
    detail::attach(slot_, device);
}

FRESULT Volume::mount()
{
    // The engine mounts only what is not mounted yet, so without this a second call would not
    // check the medium again.
    detail::forget(slot_);
    return detail::mount(slot_);
}

Result<std::vector<Entry>> Volume::list(std::string_view path)
{
    detail::forget(slot_);
    Result<std::vector<Entry>> result;
    DIR dir{};
    result.code = detail::openDir(slot_, dir, path);
    // Ends on an error or on the empty name that marks the end of the directory. An error part-way
    // discards the entries gathered so far, so a caller never takes a partial listing for a full
    // one.
    while (result.ok()) {
        FILINFO fno{};
        result.code = detail::readDir(slot_, dir, &fno);
        if (!result.ok() || fno.fname[0] == '\0') {
            break;
        }
        result.value.push_back(toEntry(fno));
    }
    if (!result.ok()) {
        result.value.clear();
    }
    return result;
}

Result<Entry> Volume::stat(std::string_view path)
{
    detail::forget(slot_);
    Result<Entry> result;
    FILINFO fno{};
    result.code = detail::stat(slot_, path, &fno);
    if (result.ok()) {
        result.value = toEntry(fno);
    }
    return result;
}

Result<std::vector<std::uint8_t>> Volume::read(std::string_view path)
{
    detail::forget(slot_);
    Result<std::vector<std::uint8_t>> result;
    FIL file{};
    result.code = detail::openFile(slot_, file, path, FA_READ);
    if (!result.ok()) {
        return result;
    }
    // The size is known once the file is open, so one read can fetch everything; the vector is cut
    // to the count actually read further down.
    result.value.resize(file.fsize);
    UINT got = 0;
    result.code = detail::read(slot_, file, result.value.data(), static_cast<UINT>(result.value.size()), got);
    // Closed even after a failed read, whose code then takes precedence over that of the close.
    const FRESULT closed = detail::close(slot_, file);
    if (result.ok()) {
        result.code = closed;
    }
    if (!result.ok()) {
        result.value.clear();
    } else {
        result.value.resize(got);
    }
    return result;
}

FRESULT Volume::writeAt(std::string_view path, BYTE mode, bool atEnd, std::span<const std::uint8_t> bytes)
{
    detail::forget(slot_);
    FIL file{};
    FRESULT rc = detail::openFile(slot_, file, path, mode);
    if (rc != FR_OK) {
        return rc;
    }
    // A failed seek skips the loop below but still reaches the close.
    if (atEnd) {
        rc = detail::seek(slot_, file, file.fsize);
    }
    std::size_t done = 0;
    while (rc == FR_OK && done < bytes.size()) {
        // The engine counts in UINT, so a longer span goes in pieces: with a 32-bit UINT,
        // 5,000,000,000 bytes become 4,294,967,295 and then 705,032,705. An empty span writes
        // nothing, yet the file has been created or truncated by the open.
        const std::size_t chunk =
            std::min<std::size_t>(bytes.size() - done, std::numeric_limits<UINT>::max());
        UINT wrote = 0;
        rc = detail::write(slot_, file, bytes.data() + done, static_cast<UINT>(chunk), wrote);
        done += wrote;
        // A full volume is reported as FR_OK with a short count; turning that into an error also
        // ends the loop, which could otherwise retry without progress.
        if (rc == FR_OK && wrote < chunk) {
            rc = FR_DENIED;  // the volume is full
        }
    }
    // Needed after a failed write too, since the close records the new size in the directory entry
    // and so keeps what fitted.
    const FRESULT closed = detail::close(slot_, file);
    return rc != FR_OK ? rc : closed;
}

FRESULT Volume::write(std::string_view path, std::span<const std::uint8_t> bytes)
{
    return writeAt(path, FA_WRITE | FA_CREATE_ALWAYS, false, bytes);
}

FRESULT Volume::write(std::string_view path, std::string_view text)
{
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(text.data());
    // The length comes from the view, so embedded NULs are written and no terminator is added.
    return write(path, std::span<const std::uint8_t>(bytes, text.size()));
}

FRESULT Volume::append(std::string_view path, std::span<const std::uint8_t> bytes)
{
    return writeAt(path, FA_WRITE | FA_OPEN_ALWAYS, true, bytes);
}

FRESULT Volume::makeDirectory(std::string_view path)
{
    detail::forget(slot_);
    return detail::makeDir(slot_, path);
}

FRESULT Volume::setAttributes(std::string_view path, std::uint8_t attr, std::uint8_t mask)
{
    detail::forget(slot_);
    return detail::setAttributes(slot_, path, attr, mask);
}

FRESULT Volume::remove(std::string_view path)
{
    detail::forget(slot_);
    return detail::unlink(slot_, path);
}

}  // namespace board::fat
