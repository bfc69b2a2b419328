#include "board/hostfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace board::hostfile {

namespace {

// The lock proper lies on byte 0 of the file, the holder's name (its process lock) on byte 1.
constexpr off_t kLockByte = 0;
constexpr off_t kHolderByte = 1;

struct flock range(short type, off_t start)
{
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
    if (::lstat(path.c_str(), &there) == 0) {
        if (S_ISDIR(there.st_mode)) {
            errno = EISDIR;
            return -1;
        }
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            return -1;
        }
    }
    return createNew(path);
}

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

bool NewFileStream::close()
{
    if (buffer_.fd >= 0) {
        buffer_.drain();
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
    reset();
    return error == 0;
}

NewFileStream::Buffer::int_type NewFileStream::Buffer::overflow(int_type c)
{
    if (!drain()) {
        return traits_type::eof();
    }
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

Lock::~Lock()
{
    release();
}

Lock::Lock(Lock &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Lock &Lock::operator=(Lock &&other) noexcept
{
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
        struct flock name = range(F_WRLCK, kHolderByte);
        ::fcntl(fd_, F_SETLK, &name);
    }
}

std::filesystem::path lockFileOf(const std::filesystem::path &dir)
{
    return dir / ".shotlink.lock";
}

}  // namespace board::hostfile
