#pragma once
// Files on the host that a run writes or holds: every output is a new file of the run's own
// (never written through a symbolic link, never into a file the run did not create), and a card
// image or an output directory is held by one run at a time.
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
