#pragma once
// The files a run writes, every write checked. A run that cannot write what it promises (a full
// disk, a file that is a directory, a directory it may not write) says so in one line and fails,
// rather than printing "ok" over outputs that are not there.
#include <filesystem>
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

    // Opens `path`, at its end when `append`, else emptied. False when it cannot.
    bool open(const std::filesystem::path &path, bool append);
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

// Writes `bytes` as the whole of `path`. Returns what went wrong, or an empty string.
std::string writeWholeFile(const std::filesystem::path &path, std::string_view bytes);

}  // namespace sim
