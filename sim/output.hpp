#pragma once
// The files a run writes, every write checked. A run that cannot write what it promises (a full
// disk, a file that is a directory, a directory it may not write) says so in one line and fails,
// rather than printing "ok" over outputs that are not there. Every output is a file the run
// creates itself: never written through a symbolic link, never into a file it found there.
#include <filesystem>
#include <streambuf>
#include <string>
#include <string_view>

namespace sim {

// "cannot write shotlink-out/frames.jsonl: No space left on device".
std::string cannotWrite(const std::filesystem::path &path, int error);

// One output file, written through a buffer of its own. The first failure is kept in words
// (error()), and nothing more is written after it.
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // How a file is opened: made new (anything at the name fails it: see board/hostfile.hpp), or
    // a file the run made earlier, written on at its end (a link there fails it).
    enum class Mode { create, append };

    // Opens `path`. False when it cannot.
    bool open(const std::filesystem::path &path, Mode mode);
    void write(std::string_view text);
    // Writes out what is buffered. False once anything failed.
    bool flush();
    // Flushes and closes. False once anything failed.
    bool close();

    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }

private:
    void fail(int error);

    std::filesystem::path path_;
    int fd_ = -1;
    std::string buffer_;
    std::string error_;
};

// An output file as a stream, for writers that take one (the wire log).
class OutputStreamBuf final : public std::streambuf {
public:
    explicit OutputStreamBuf(OutputFile &file) : file_(file) {}

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char *s, std::streamsize n) override;
    int sync() override;

private:
    OutputFile &file_;
};

// Writes `bytes` as `path`, a new file. Returns what went wrong, or an empty string.
std::string writeWholeFile(const std::filesystem::path &path, std::string_view bytes);

// `text` as it may go to a terminal or a log: every control byte (C0, DEL and the C1 controls
// as UTF-8) and every byte that is not part of a whole UTF-8 sequence (a card's names are in
// its code page) written as \xHH. A name that holds ESC [2J reads "\x1b[2J" rather than
// clearing the screen.
std::string printable(std::string_view text);

}  // namespace sim
