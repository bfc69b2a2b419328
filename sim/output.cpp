/*
 * Gathers output text in memory and hands it to the file in large writes, keeping the first
 * failure in words. A full disk may therefore show only at a later flush or close, so close()
 * tells whether the file is whole, not write(). The stream buffer holds no bytes itself: it passes
 * them to an OutputFile that must outlive it. The escaping of text for terminals stands apart and
 * touches no file.
 */
#include "sim/output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "board/hostfile.hpp"

namespace sim {

namespace {

// Bytes collected before they go to the file: frames come by the million.
constexpr std::size_t kBufferBytes = 1 << 16;

}  // namespace

std::string cannotWrite(const std::filesystem::path &path, int error)
{
    return "cannot write " + path.string() + ": " + std::strerror(error);
}

OutputFile::~OutputFile()
{
    close();
}

bool OutputFile::open(const std::filesystem::path &path, Mode mode)
{
    // Finishes an earlier file while path_ still names it; its error is lost just below, so read
    // it before reopening.
    close();
    path_ = path;
    error_.clear();
    buffer_.clear();
    fd_ = mode == Mode::create ? board::hostfile::createNew(path)
                               : ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) {
        // Copied at once, as building the messages may change errno.
        const int error = errno;
        if (error == EEXIST) {
            error_ = "cannot write " + path.string() +
                     ": something is there already (a file or a link "
                     "the run did not make)";
        } else if (error == ELOOP) {
            error_ = "cannot write " + path.string() + ": it is a symbolic link now";
        } else {
            fail(error);
        }
        return false;
    }
    buffer_.reserve(kBufferBytes);
    return true;
}

void OutputFile::fail(int error)
{
    // The first failure wins: later ones, such as a failing close, are often only its
    // consequences.
    if (error_.empty()) {
        error_ = cannotWrite(path_, error);
    }
}

void OutputFile::write(std::string_view text)
{
    if (fd_ < 0 || !ok()) {
        return;
    }
    buffer_.append(text);
    // The buffer may pass the limit: 65,530 bytes plus a line of 10 go out together as 65,540.
    if (buffer_.size() >= kBufferBytes) {
        flush();
    }
}

bool OutputFile::flush()
{
    if (fd_ < 0 || !ok()) {
        buffer_.clear();
        return ok();
    }
    const char *p = buffer_.data();
    std::size_t left = buffer_.size();
    while (left > 0) {
        // May take fewer bytes than asked: 40,000 of 65,540 leaves 25,540 for the next round.
        const ssize_t n = ::write(fd_, p, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write of zero bytes sets no errno and would loop forever, so it counts as EIO.
        if (n <= 0) {
            fail(n < 0 ? errno : EIO);
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    buffer_.clear();
    return ok();
}

bool OutputFile::close()
{
    // A second close, or the destructor after one, only repeats the stored result.
    if (fd_ < 0) {
        return ok();
    }
    flush();
    // Not retried on EINTR: Linux has already freed the descriptor, and its number may belong to
    // another file by then.
    if (::close(fd_) != 0 && errno != EINTR) {
        fail(errno);
    }
    fd_ = -1;
    return ok();
}

OutputStreamBuf::int_type OutputStreamBuf::overflow(int_type c)
{
    // An eof argument carries no character, and returning eof would mean failure.
    if (traits_type::eq_int_type(c, traits_type::eof())) {
        return traits_type::not_eof(c);
    }
    const char ch = traits_type::to_char_type(c);
    file_.write(std::string_view(&ch, 1));
    return file_.ok() ? c : traits_type::eof();
}

std::streamsize OutputStreamBuf::xsputn(const char *s, std::streamsize n)
{
    file_.write(std::string_view(s, static_cast<std::size_t>(n)));
    // A short count makes the stream set badbit.
    return file_.ok() ? n : 0;
}

int OutputStreamBuf::sync()
{
    return file_.flush() ? 0 : -1;
}

std::string writeWholeFile(const std::filesystem::path &path, std::string_view bytes)
{
    OutputFile file;
    if (file.open(path, OutputFile::Mode::create)) {
        file.write(bytes);
    }
    // After a failed open this does nothing, and error() still holds the reason.
    file.close();
    return file.error();
}

std::string printable(std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    const auto byteAt = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    const auto escape = [&](std::size_t count) {
        // Moves i past what it escapes, so callers must not.
        for (; count > 0; --count, ++i) {
            out += "\\x";
            out += kHex[byteAt(i) >> 4];
            out += kHex[byteAt(i) & 0xF];
        }
    };
    while (i < text.size()) {
        const unsigned char lead = byteAt(i);
        if (lead < 0x80) {
            // Newline and tab are escaped too, which keeps the result on one line.
            if (lead < 0x20 || lead == 0x7F) {
                escape(1);
            } else {
                out += text[i++];
            }
            continue;
        }
        // A whole UTF-8 sequence (a user's path, say) passes, but for the C1 controls; a byte
        // outside one (a name in a card's code page) is escaped.
        const std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                                   : lead >= 0xE0 && lead <= 0xEF ? 3
                                   : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                                  : 0;
        bool whole = length != 0 && i + length <= text.size();
        for (std::size_t k = 1; whole && k < length; ++k) {
            whole = (byteAt(i + k) & 0xC0) == 0x80;
        }
        if (whole && length > 2) {
            const unsigned char second = byteAt(i + 1);
            // Rejects overlong forms, surrogates and code points above U+10FFFF.
            whole = !(lead == 0xE0 && second < 0xA0) && !(lead == 0xED && second > 0x9F) &&
                    !(lead == 0xF0 && second < 0x90) && !(lead == 0xF4 && second > 0x8F);
        }
        if (!whole) {
            // Only the lead byte goes; the next is judged afresh, so E9 41 becomes "\xe9A".
            escape(1);
        } else if (lead == 0xC2 && byteAt(i + 1) < 0xA0) {
            // C2 9B becomes "\xc2\x9b", while C2 A0 passes.
            escape(2);
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

}  // namespace sim
