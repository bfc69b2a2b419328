/*
 * Collects text in memory and hands it to the file once 64 KiB are gathered, or at flush() or
 * close(). The first failure stays in error_ until the next open(), and until then write() and
 * flush() drop what they are given. A descriptor of -1 means no open file, which makes a second
 * close() harmless.
 */
#include "sim/output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim {

namespace {

// Bytes collected before they go to the file: frames come by the million.
constexpr std::size_t kBufferBytes = 1 << 16;

}  // namespace

std::string cannotWrite(const std::filesystem::path &path, int error)
{
    return "cannot write " + path.string() + ": " + std::strerror(error);
}

// A failure here reaches nobody; a caller who needs the result calls close() first.
OutputFile::~OutputFile()
{
    close();
}

bool OutputFile::open(const std::filesystem::path &path, bool append)
{
    close();
    path_ = path;
    error_.clear();
    buffer_.clear();
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
    if (fd_ < 0) {
        fail(errno);
        return false;
    }
    buffer_.reserve(kBufferBytes);
    return true;
}

void OutputFile::fail(int error)
{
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
    // write() may take only part of the bytes, so the rest is offered again.
    while (left > 0) {
        const ssize_t n = ::write(fd_, p, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A return of 0 sets no errno, so EIO stands for it.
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
    if (fd_ < 0) {
        return ok();
    }
    flush();
    if (::close(fd_) != 0 && errno != EINTR) {
        fail(errno);
    }
    fd_ = -1;
    return ok();
}

std::string writeWholeFile(const std::filesystem::path &path, std::string_view bytes)
{
    OutputFile file;
    if (file.open(path, false)) {
        file.write(bytes);
    }
    // Must come before error() is read: short text is still in the buffer until now.
    file.close();
    return file.error();
}

}  // namespace sim
