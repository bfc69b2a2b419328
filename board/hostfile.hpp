#pragma once
// Files on the host that a run writes or holds: every output is a new file of the run's own
// (never written through a symbolic link, never into a file the run did not create), and a card
// image or an output directory is held by one run at a time.
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

namespace board::hostfile {

// Creates `path` for writing as a new file (O_CREAT | O_EXCL | O_NOFOLLOW): an existing file, a
// symbolic link (dangling or not) or anything else already there makes it fail with EEXIST.
// Returns the descriptor (close-on-exec), or -1 with errno set.
int createNew(const std::filesystem::path &path);

// createNew() for a name that is the caller's own (a ".part" of an output, a run's card.img):
// whatever is there first (a file of an earlier run, a symbolic link) is removed (the link, not
// its target), then the file is made anew. A directory there is left alone and fails (EISDIR).
int replaceWithNew(const std::filesystem::path &path);

// A stream onto a file made by replaceWithNew(): for a ".part" that is then renamed into place.
// Fails (failbit) when the file cannot be made or a write fails; error() says why.
class NewFileStream : public std::ostream {
public:
    explicit NewFileStream(const std::filesystem::path &path);
    ~NewFileStream() override;
    NewFileStream(const NewFileStream &) = delete;
    NewFileStream &operator=(const NewFileStream &) = delete;

    // Writes out what is buffered and closes. False once anything failed.
    bool close();
    // The errno of the first failure, 0 for none.
    int error() const { return buffer_.error; }

private:
    struct Buffer final : std::streambuf {
        int fd = -1;
        int error = 0;
        std::vector<char> bytes;
        void reset() { setp(bytes.data(), bytes.data() + bytes.size()); }
        bool drain();
        int_type overflow(int_type c) override;
        int sync() override;
    };
    Buffer buffer_;
};

// A file a run left, opened for reading only when it is a regular file of at most `most` bytes:
// never through a symbolic link, never a FIFO, a device or a directory, and never waiting for
// one (O_NOFOLLOW | O_NONBLOCK, then fstat). Read by lines of a bounded length, or whole.
class InputFile {
public:
    InputFile() = default;
    ~InputFile();
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;

    // Empty when open; else why not in words ("is a FIFO, not a regular file"). missing() says
    // whether nothing at all was there.
    std::string open(const std::filesystem::path &path, std::uint64_t most);
    bool missing() const { return missing_; }
    // The next line without its '\n' (the last one may lack it). False at the end, or when the
    // file cannot be read, a line is longer than `longest` or the file grew past its bound: then
    // why() says which.
    bool getline(std::string &line, std::size_t longest);
    // The rest of the file; why() is empty when it was read whole.
    std::string readAll();
    const std::string &why() const { return why_; }
    std::uint64_t lineNumber() const { return lines_; }

private:
    bool fill();

    int fd_ = -1;
    bool missing_ = false;
    bool eof_ = false;
    std::uint64_t most_ = 0;
    std::uint64_t read_ = 0;
    std::uint64_t lines_ = 0;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::string why_;
};

// An advisory lock on a file for as long as the object lives: an open-file-description lock,
// which no other descriptor of the file closing can drop and which the power-up processes forked
// from the holder share, and beside it a process lock that names the holder's PID to whoever is
// refused.
class Lock {
public:
    Lock() = default;
    ~Lock();
    Lock(Lock &&other) noexcept;
    Lock &operator=(Lock &&other) noexcept;
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

    // Takes the lock of `file`, creating it (never through a link) when `create`. Empty when
    // taken; else why not in words: "held by process 1234", or what failed.
    std::string take(const std::filesystem::path &file, bool create);
    bool held() const { return fd_ >= 0; }
    // Takes the process lock that names the holder again: closing any descriptor of the file in
    // this process (a look at the card's volume) drops it, while the lock itself holds.
    void renewName();
    void release();

private:
    int fd_ = -1;
};

// The lock file of an output directory, ".shotlink.lock" in it.
std::filesystem::path lockFileOf(const std::filesystem::path &dir);

}  // namespace board::hostfile
