/*
 * Creates output files anew, reads input files within bounds and holds advisory locks, all
 * directly on POSIX descriptors. NewFileStream gathers output in a 64 KiB buffer that drain()
 * empties when it is full, flushed or closed, and the first errno is kept for good. InputFile
 * checks what it has opened, then getline() and readAll() consume a window of one buffer that
 * fill() compacts, grows and refills; a reason once stored stops further reading. Lock owns one
 * descriptor whose closing gives up its share of the lock, so ownership moves with that
 * descriptor.
 */
#include "board/hostfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace board::hostfile {

namespace {

// The lock proper lies on byte 0 of the file, the holder's name (its process lock) on byte 1.
constexpr off_t kLockByte = 0;
// A byte of its own, because a process lock and an open-file-description lock conflict on the same
// byte even when one process takes both.
constexpr off_t kHolderByte = 1;

struct flock range(short type, off_t start)
{
    // Zeroing matters beyond tidiness: F_OFD_SETLK demands that l_pid be 0.
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = 1;
    return lock;
}

}  // namespace

int createNew(const std::filesystem::path &path)
{
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

int replaceWithNew(const std::filesystem::path &path)
{
    struct stat there {};
    // lstat() looks at a link itself, so a link to a directory is unlinked like a file and not
    // refused as a directory.
    if (::lstat(path.c_str(), &there) == 0) {
        if (S_ISDIR(there.st_mode)) {
            errno = EISDIR;
            return -1;
        }
        // ENOENT means someone else removed it since the lstat(), which serves as well. If
        // something new appears before createNew(), O_EXCL makes that fail.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            return -1;
        }
    }
    return createNew(path);
}

// The base is built before buffer_ exists, so it starts with no buffer, which sets badbit. The
// rdbuf() call at the end attaches the buffer and clears that state; a failed open returns before
// it and the stream stays unusable.
NewFileStream::NewFileStream(const std::filesystem::path &path) : std::ostream(nullptr)
{
    buffer_.fd = replaceWithNew(path);
    if (buffer_.fd < 0) {
        buffer_.error = errno;
        setstate(std::ios::failbit);
        return;
    }
    buffer_.bytes.resize(std::size_t{1} << 16);
    buffer_.reset();
    rdbuf(&buffer_);
}

NewFileStream::~NewFileStream()
{
    close();
}

// May be called again: the descriptor is closed once and later calls repeat the verdict. The
// destructor discards that verdict, so call this first when the outcome matters, as before a
// rename.
bool NewFileStream::close()
{
    if (buffer_.fd >= 0) {
        buffer_.drain();
        // An earlier write error is kept over one from the close. EINTR is not counted, and the
        // close is not retried, since on Linux the descriptor is already released by then.
        if (::close(buffer_.fd) != 0 && buffer_.error == 0 && errno != EINTR) {
            buffer_.error = errno;
        }
        buffer_.fd = -1;
    }
    if (buffer_.error != 0) {
        setstate(std::ios::failbit);
    }
    return buffer_.error == 0;
}

bool NewFileStream::Buffer::drain()
{
    const char *p = pbase();
    std::size_t left = static_cast<std::size_t>(pptr() - pbase());
    // write() may take only part, so the loop goes on from where it stopped. Once `error` is set,
    // later drains skip the loop and keep failing.
    while (left > 0 && error == 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // The buffer is emptied on failure too: bytes that could not be written are dropped, not
    // retried.
    reset();
    return error == 0;
}

NewFileStream::Buffer::int_type NewFileStream::Buffer::overflow(int_type c)
{
    if (!drain()) {
        return traits_type::eof();
    }
    // A successful drain has left the buffer empty, so there is room for `c`. An eof argument asks
    // only for the flush.
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

int NewFileStream::Buffer::sync()
{
    return drain() ? 0 : -1;
}

namespace {

// Uses a larger unit only when it divides evenly: 1073741824 gives "1 GiB", 1610612736 gives "1536
// MiB" and 1500000 stays "1500000 bytes".
std::string bytes(std::uint64_t n)
{
    if (n >= (std::uint64_t{1} << 30) && n % (std::uint64_t{1} << 30) == 0) {
        return std::to_string(n >> 30) + " GiB";
    }
    return n % (std::uint64_t{1} << 20) == 0 ? std::to_string(n >> 20) + " MiB"
                                             : std::to_string(n) + " bytes";
}

}  // namespace

InputFile::~InputFile()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::string InputFile::open(const std::filesystem::path &path, std::uint64_t most)
{
    most_ = most;
    fd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) {
        const int error = errno;
        missing_ = error == ENOENT;
        struct stat there {};
        // ELOOP can also come from links in the directories above, so the last component is
        // checked before it is called a link.
        if (error == ELOOP && ::lstat(path.c_str(), &there) == 0 && S_ISLNK(there.st_mode)) {
            return why_ = "is a symbolic link, not a regular file";
        }
        return why_ = std::strerror(error);
    }
    struct stat st {};
    // The open descriptor is examined, not the path, so the answer holds for the very file that
    // will be read even if the name is replaced meanwhile.
    if (::fstat(fd_, &st) != 0) {
        return why_ = std::strerror(errno);
    }
    if (!S_ISREG(st.st_mode)) {
        why_ = S_ISDIR(st.st_mode)                          ? "is a directory, not a regular file"
               : S_ISFIFO(st.st_mode)                       ? "is a FIFO, not a regular file"
               : S_ISSOCK(st.st_mode)                       ? "is a socket, not a regular file"
               : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "is a device, not a regular file"
                                                            : "is not a regular file";
        ::close(fd_);
        fd_ = -1;
        return why_;
    }
    if (static_cast<std::uint64_t>(st.st_size) > most) {
        ::close(fd_);
        fd_ = -1;
        return why_ = "is larger than " + bytes(most) + " (" + std::to_string(st.st_size) + " bytes)";
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    buffer_.resize(std::size_t{1} << 16);
    return {};
}

// Adds at least one byte after the unread ones and returns true, or returns false at the end and
// on failure alike; only why_ tells those apart. Unread bytes move to the front, so positions held
// by a caller are stale afterwards: with begin_ 60000 and end_ 65536, the 5536 bytes left land at
// 0.
bool InputFile::fill()
{
    if (fd_ < 0 || eof_ || !why_.empty()) {
        return false;
    }
    if (begin_ > 0) {
        std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_),
                  buffer_.begin() + static_cast<std::ptrdiff_t>(end_), buffer_.begin());
        end_ -= begin_;
        begin_ = 0;
    }
    if (end_ == buffer_.size()) {
        buffer_.resize(buffer_.size() * 2);
    }
    ssize_t n;
    do {
        n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        why_ = std::strerror(errno);
        return false;
    }
    if (n == 0) {
        eof_ = true;
        return false;
    }
    read_ += static_cast<std::uint64_t>(n);
    // The size checked at opening can be outgrown, so the bytes are counted as well. end_ is not
    // advanced here, which keeps the block that crossed the bound out of the caller's sight.
    if (read_ > most_) {
        why_ = "grew larger than " + bytes(most_) + " as it was read";
        return false;
    }
    end_ += static_cast<std::size_t>(n);
    return true;
}

bool InputFile::getline(std::string &line, std::size_t longest)
{
    std::size_t scanned = begin_;
    for (;;) {
        const auto from = buffer_.begin() + static_cast<std::ptrdiff_t>(scanned);
        const auto to = buffer_.begin() + static_cast<std::ptrdiff_t>(end_);
        const auto newline = std::find(from, to, '\n');
        const std::size_t length =
            static_cast<std::size_t>((newline == to ? to : newline) - buffer_.begin()) - begin_;
        // Tested before looking for more data, so an endless line without a newline is given up
        // soon after `longest` instead of filling memory. A line of exactly `longest` bytes
        // passes.
        if (length > longest) {
            why_ = "line " + std::to_string(lines_ + 1) + " is longer than " + bytes(longest);
            return false;
        }
        // For "ab\ncd" the first call takes "ab" and steps over the newline. The second finds
        // none, and once fill() has met the end, it takes "cd" as the last line.
        if (newline != to || (eof_ && end_ > begin_)) {
            line.assign(buffer_.data() + begin_, length);
            begin_ += length + (newline != to ? 1 : 0);
            ++lines_;
            return true;
        }
        const std::size_t offset = end_ - begin_;  // scanned already; fill() moves the rest to 0
        const bool more = fill();
        scanned = begin_ + offset;
        // Goes round once more at a clean end with bytes left over, to deliver them as the last
        // line; after a read error such a fragment is withheld.
        if (!more && !(eof_ && why_.empty() && end_ > begin_)) {
            return false;
        }
    }
}

std::string InputFile::readAll()
{
    while (fill()) {
    }
    // With nothing consumed in between, fill() has kept every unread byte in the buffer. After a
    // failure this is only the part read so far, so why() has to be checked.
    std::string all(buffer_.data() + begin_, end_ - begin_);
    begin_ = end_;
    return all;
}

Lock::~Lock()
{
    release();
}

Lock::Lock(Lock &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Lock &Lock::operator=(Lock &&other) noexcept
{
    // Without this test, assigning a lock to itself would release it.
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void Lock::release()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

std::string Lock::take(const std::filesystem::path &file, bool create)
{
    // Any lock held before is given up first, so a failed call leaves the object holding nothing.
    release();
    const int flags = O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_NOFOLLOW : 0);
    const int fd = ::open(file.c_str(), flags, 0644);
    if (fd < 0) {
        const int error = errno;
        return "cannot open " + file.string() + " to lock it: " +
               (error == ELOOP && create ? std::string("it is a symbolic link") : std::strerror(error));
    }
    struct flock lock = range(F_WRLCK, kLockByte);
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        const int error = errno;
        std::string why;
        if (error == EAGAIN || error == EACCES) {
            struct flock holder = range(F_WRLCK, kHolderByte);
            // The name can be absent, as when the holder has taken byte 0 but not yet byte 1; the
            // message then does without a PID.
            if (::fcntl(fd, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK && holder.l_pid > 0) {
                why = "held by process " + std::to_string(holder.l_pid);
            } else {
                why = "held by another process";
            }
        } else {
            why = "cannot lock " + file.string() + ": " + std::strerror(error);
        }
        ::close(fd);
        return why;
    }
    // The name of the holder; should it not be taken, the lock above still holds.
    struct flock name = range(F_WRLCK, kHolderByte);
    ::fcntl(fd, F_SETLK, &name);
    fd_ = fd;
    return {};
}

void Lock::renewName()
{
    if (fd_ >= 0) {
        // The result is ignored: failing here costs only the PID shown to others, not the lock on
        // byte 0.
        struct flock name = range(F_WRLCK, kHolderByte);
        ::fcntl(fd_, F_SETLK, &name);
    }
}

std::filesystem::path lockFileOf(const std::filesystem::path &dir)
{
    return dir / ".shotlink.lock";
}

}  // namespace board::hostfile
