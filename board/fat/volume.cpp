/*
 * Runs whole operations on a FAT volume by driving the core calls on a slot that belongs to the
 * object and is attached to its device at construction. Operations start by forgetting the slot's
 * state, directly or through the shared helpers readPieces() and writeAt(), and then open,
 * transfer and close within the one call, so no file or directory stays open between calls. Both
 * read() forms collect the pieces that readPieces() hands out, and write() and append() differ
 * only in the mode and start position they give writeAt(). The first error is the one reported.
 */
#include "board/fat/volume.hpp"

#include <algorithm>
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
    detail::forget(slot_);
    return detail::mount(slot_);
}

Result<std::vector<Entry>> Volume::list(std::string_view path)
{
    detail::forget(slot_);
    Result<std::vector<Entry>> result;
    DIR dir{};
    result.code = detail::openDir(slot_, dir, path);
    while (result.ok()) {
        FILINFO fno{};
        result.code = detail::readDir(slot_, dir, &fno);
        // The end of the directory comes as FR_OK with an empty name, so the code alone would not
        // end the loop.
        if (!result.ok() || fno.fname[0] == '\0') {
            break;
        }
        result.value.push_back(toEntry(fno));
    }
    if (!result.ok()) {
        // An error part way through drops the entries gathered so far, so a caller never takes a
        // partial listing for a full one.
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

FRESULT Volume::readPieces(std::string_view path, std::uint64_t offset, std::size_t piece, const Piece &each)
{
    detail::forget(slot_);
    FIL file{};
    FRESULT rc = detail::openFile(slot_, file, path, FA_READ);
    if (rc != FR_OK) {
        return rc;
    }
    // Being below fsize, a DWORD, the offset survives the narrowing cast in the seek. An offset at
    // or past the end, or a piece of 0, hands out nothing and still goes on to the close.
    if (offset < file.fsize && piece > 0) {
        rc = detail::seek(slot_, file, static_cast<DWORD>(offset));
        // One buffer, no larger than the piece nor than what the entry says is left.
        std::vector<std::uint8_t> buffer(
            static_cast<std::size_t>(std::min<std::uint64_t>(piece, file.fsize - offset)));
        while (rc == FR_OK) {
            UINT got = 0;
            rc = detail::read(slot_, file, buffer.data(), static_cast<UINT>(buffer.size()), got);
            // What was read before a broken chain stopped the read is handed on too.
            if (got == 0 || !each(std::span<const std::uint8_t>(buffer.data(), got))) {
                break;
            }
        }
    }
    const FRESULT closed = detail::close(slot_, file);
    return rc != FR_OK ? rc : closed;
}

Result<std::vector<std::uint8_t>> Volume::read(std::string_view path, std::uint64_t offset, std::size_t most)
{
    Result<std::vector<std::uint8_t>> result;
    result.code =
        readPieces(path, offset, std::min(most, kReadPiece), [&](std::span<const std::uint8_t> piece) {
            // The last piece can overshoot the limit. With `most` at 100000, the first piece adds
            // 65536 bytes, and of a second full piece only 34464 are taken; the callback then
            // returns false to stop the reading.
            const std::size_t take = std::min(piece.size(), most - result.value.size());
            result.value.insert(result.value.end(), piece.begin(),
                                piece.begin() + static_cast<std::ptrdiff_t>(take));
            return result.value.size() < most;
        });
    if (!result.ok()) {
        result.value.clear();
    }
    return result;
}

Result<std::vector<std::uint8_t>> Volume::read(std::string_view path)
{
    return read(path, 0, std::numeric_limits<std::size_t>::max());
}

FRESULT Volume::writeAt(std::string_view path, BYTE mode, bool atEnd, std::span<const std::uint8_t> bytes)
{
    detail::forget(slot_);
    FIL file{};
    FRESULT rc = detail::openFile(slot_, file, path, mode);
    if (rc != FR_OK) {
        return rc;
    }
    if (atEnd) {
        rc = detail::seek(slot_, file, file.fsize);
    }
    std::size_t done = 0;
    while (rc == FR_OK && done < bytes.size()) {
        // The core counts in UINT, so a span larger than that is written in several rounds.
        const std::size_t chunk =
            std::min<std::size_t>(bytes.size() - done, std::numeric_limits<UINT>::max());
        UINT wrote = 0;
        rc = detail::write(slot_, file, bytes.data() + done, static_cast<UINT>(chunk), wrote);
        done += wrote;
        // A full volume shows as a short count with FR_OK; without this the loop would go on
        // asking for space.
        if (rc == FR_OK && wrote < chunk) {
            rc = FR_DENIED;  // the volume is full
        }
    }
    // Closed even after a failed write, so that what did fit is recorded; a close error counts
    // only if nothing failed earlier.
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
