/*
 * Builds FAT disk images with mkfs.fat and mtools, and reads them back with mtools and fsck.fat.
 * CardImage's setters only record options and steps; build() formats the image and then replays
 * the steps in the order they were recorded, one tool process for each. The CardFile it returns
 * pairs the image's path with the byte offset of the volume, and the reading functions take that
 * pair, so partitioned and unpartitioned images go through the same calls. Every tool is started
 * by run(), which captures its output and exit status. Failures surface as ToolError, except that
 * fsck() reports a non-zero exit as its result.
 */
#include "world/card_image.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

// Prints a FatFs result by name. The table is indexed by the enumerator's value, so its order must
// match FatFs's FRESULT exactly; a value past the table is printed as a number, such as
// FRESULT(25).
void PrintTo(FRESULT result, std::ostream *out)
{
    static constexpr const char *kNames[] = {"FR_OK",
                                             "FR_DISK_ERR",
                                             "FR_INT_ERR",
                                             "FR_NOT_READY",
                                             "FR_NO_FILE",
                                             "FR_NO_PATH",
                                             "FR_INVALID_NAME",
                                             "FR_DENIED",
                                             "FR_EXIST",
                                             "FR_INVALID_OBJECT",
                                             "FR_WRITE_PROTECTED",
                                             "FR_INVALID_DRIVE",
                                             "FR_NOT_ENABLED",
                                             "FR_NO_FILESYSTEM",
                                             "FR_MKFS_ABORTED",
                                             "FR_TIMEOUT",
                                             "FR_LOCKED",
                                             "FR_NOT_ENOUGH_CORE",
                                             "FR_TOO_MANY_OPEN_FILES",
                                             "FR_INVALID_PARAMETER"};
    if (result < std::size(kNames)) {
        *out << kNames[result];
    } else {
        *out << "FRESULT(" << static_cast<int>(result) << ")";
    }
}

namespace shotlink::test {

namespace {

constexpr std::uint64_t kSector = 512;

struct ToolRun {
    int status = -1;  // exit status, -1 when it did not exit normally
    std::string out;
    std::string err;
};

// mtools must neither read a user's configuration nor refuse images whose geometry it finds odd.
// dosfstools installs mkfs.fat and fsck.fat in /usr/sbin, which Debian leaves out of an ordinary
// user's PATH: the tools are looked for there too.
void prepareEnvironment()
{
    // The initializer of a static local runs once per process, so the environment is changed
    // before the first tool starts and later calls cost nothing. A PATH changed after that keeps
    // whatever it is then given.
    static const bool done = [] {
        ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
        ::setenv("MTOOLSRC", "/dev/null", 1);
        const char *path = std::getenv("PATH");
        std::string searched = path != nullptr && *path != '\0' ? path : "/usr/bin:/bin";
        for (const char *dir : {"/usr/sbin", "/sbin"}) {
            // The colons around both strings make the match cover whole entries: "/sbin" is not
            // found inside "/usr/sbin". A PATH of "/usr/bin:/bin" becomes
            // "/usr/bin:/bin:/usr/sbin:/sbin"; added directories come last, so the user's own
            // order still decides first.
            if ((":" + searched + ":").find(std::string(":") + dir + ":") == std::string::npos) {
                searched += std::string(":") + dir;
            }
        }
        ::setenv("PATH", searched.c_str(), 1);
        return true;
    }();
    (void)done;
}

std::string describe(const std::vector<std::string> &argv)
{
    std::string s;
    for (const std::string &a : argv) {
        s += (s.empty() ? "" : " ") + a;
    }
    return s;
}

// Runs a tool and collects its output.
ToolRun run(const std::vector<std::string> &argv)
{
    prepareEnvironment();
    int outPipe[2];
    int errPipe[2];
    // Close-on-exec keeps the original pipe ends out of the started tool; only the copies that
    // dup2 makes on its stdout and stderr survive the exec. A stray write end left open in a child
    // would delay the end of file that the loop below waits for.
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    // With an empty stdin, a tool that asks a question reads end of file instead of waiting for a
    // terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char *> args;
    for (const std::string &a : argv) {
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp returns the error number itself instead of setting errno, hence
    // strerror(spawned) below. The parent then closes its write ends on either outcome: while it
    // held them, read() could never report end of file.
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    ToolRun result;
    if (spawned != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        throw ToolError("cannot run " + argv[0] + ": " + std::strerror(spawned));
    }
    // Both pipes are drained together. Reading stdout to its end first could deadlock with a tool
    // that has filled the stderr pipe and is blocked writing to it.
    std::array<pollfd, 2> fds{pollfd{outPipe[0], POLLIN, 0}, pollfd{errPipe[0], POLLIN, 0}};
    std::array<std::string *, 2> sinks{&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // Any event leads to a read, not just POLLIN: a closed pipe may report only POLLHUP,
            // and the read then returns 0, which ends that stream.
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            std::array<char, 4096> chunk;
            const ssize_t n = ::read(fds[i].fd, chunk.data(), chunk.size());
            if (n > 0) {
                sinks[i]->append(chunk.data(), static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // poll() ignores negative descriptors and sets their revents to 0, so a finished
                // pipe stays in the array without being read again.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int wstatus = 0;
    // Reaps the child once its output has been drained; waiting before that could block forever on
    // a tool whose pipe is full. An interrupted wait is repeated.
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return result;
}

// For tools whose non-zero exit means failure. The error carries both output streams, since it is
// the only place where the tool's own message can still be seen.
ToolRun runChecked(const std::vector<std::string> &argv)
{
    ToolRun r = run(argv);
    if (r.status != 0) {
        throw ToolError(describe(argv) + " failed (" + std::to_string(r.status) + "): " + r.out + r.err);
    }
    return r;
}

std::string imageArg(const CardFile &card)
{
    std::string s = card.path.string();
    if (card.offset != 0) {
        // The mtools syntax for a volume inside a larger file, with the offset in bytes: a volume
        // at sector 2048 is "card.img@@1048576".
        s += "@@" + std::to_string(card.offset);
    }
    return s;
}

// "::" is the mtools name for the image given with -i. "LOG/A.DAT" and "/LOG/A.DAT" both become
// "::/LOG/A.DAT", and an empty path becomes the root, "::/".
std::string mtoolsPath(std::string_view path)
{
    std::string p = "::";
    if (path.empty() || path.front() != '/') {
        p += '/';
    }
    p += path;
    return p;
}

void writeWhole(const std::filesystem::path &path, std::span<const std::uint8_t> bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw ToolError("cannot write " + path.string());
    }
}

// Copies `from` onwards of `source` into a new file `target`, leaving runs of zeros as holes.
void copyTail(const std::filesystem::path &source, std::uint64_t from, const std::filesystem::path &target)
{
    std::ifstream in(source, std::ios::binary);
    const std::uint64_t size = std::filesystem::file_size(source);
    {
        std::ofstream create(target, std::ios::binary | std::ios::trunc);
    }
    // Growing the empty file to its final length first makes all of it a hole that reads as zeros,
    // so the loop can skip zero chunks. A `from` at or past the end gives an empty target.
    std::filesystem::resize_file(target, size > from ? size - from : 0);
    // Opening for both input and output keeps the length just set; an output-only stream would
    // truncate the file.
    std::fstream out(target, std::ios::binary | std::ios::in | std::ios::out);
    std::vector<char> chunk(64 * 1024);
    const std::vector<char> zeros(chunk.size(), 0);
    for (std::uint64_t at = from; at < size; at += chunk.size()) {
        // The last chunk may be short: 100000 bytes are copied as 65536 and then 34464. Only these
        // n bytes are compared and written, as the rest of the buffer is left from the chunk
        // before.
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - at));
        in.seekg(static_cast<std::streamoff>(at));
        in.read(chunk.data(), static_cast<std::streamsize>(n));
        if (std::memcmp(chunk.data(), zeros.data(), n) == 0) {
            continue;
        }
        out.seekp(static_cast<std::streamoff>(at - from));
        out.write(chunk.data(), static_cast<std::streamsize>(n));
    }
    // A failed stream stays failed, so one test after the loop catches an error from any chunk.
    if (!in || !out) {
        throw ToolError("cannot copy " + source.string() + " to " + target.string());
    }
}

// An MBR with one partition from `start` to the end of a disk of `sectors` sectors.
void writeMbr(const std::filesystem::path &path, int fatBits, std::uint64_t sectors, std::uint32_t start)
{
    std::array<std::uint8_t, kSector> mbr{};
    // The first of the four 16-byte partition entries, which start at byte 446. The other three
    // stay zero, meaning unused.
    std::uint8_t *entry = mbr.data() + 446;
    const std::uint64_t length = sectors - start;
    std::uint8_t type = 0x0C;  // FAT32, LBA
    if (fatBits == 12) {
        type = 0x01;
    } else if (fatBits == 16) {
        // Type 0x04 is FAT16 below 32 MiB, and 0x06 the larger one: 65535 sectors get 0x04, 65536
        // get 0x06.
        type = length < 65536 ? 0x04 : 0x06;
    }
    entry[1] = 0xFE;  // CHS fields unused: "use LBA"
    entry[2] = 0xFF;
    entry[3] = 0xFF;
    entry[4] = type;
    entry[5] = 0xFE;
    entry[6] = 0xFF;
    entry[7] = 0xFF;
    for (int i = 0; i < 4; ++i) {
        // Start and length are stored low byte first: a start of 2048 (0x800) becomes 00 08 00 00.
        entry[8 + i] = static_cast<std::uint8_t>(start >> (8 * i));
        entry[12 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    }
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.write(reinterpret_cast<const char *>(mbr.data()), static_cast<std::streamsize>(mbr.size()));
    if (!f) {
        throw ToolError("cannot write the partition table of " + path.string());
    }
}

std::string trimRight(std::string_view s)
{
    std::size_t n = s.size();
    while (n > 0 && s[n - 1] == ' ') {
        --n;
    }
    return std::string(s.substr(0, n));
}

// Changes only ASCII letters, whatever the locale; other bytes pass through.
std::string upper(std::string s)
{
    for (char &c : s) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return s;
}

}  // namespace

// Reads the BIOS parameter block at its fixed offsets, low byte first: 00 02 at byte 17 means 512
// root entries. The span must hold at least 24 bytes, as nothing here checks its length. On FAT32
// the format keeps the root entry count and this 16-bit FAT size at zero.
FatLayout fatLayout(std::span<const std::uint8_t> bootSector)
{
    const auto u16 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(bootSector[at] | bootSector[at + 1] << 8);
    };
    FatLayout layout;
    layout.reserved = u16(14);
    layout.fats = bootSector[16];
    layout.fatSectors = u16(22);
    layout.rootEntries = u16(17);
    layout.sectorsPerCluster = bootSector[13];
    return layout;
}

FatLayout fatLayout(const CardFile &card)
{
    std::ifstream in(card.path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(card.offset));
    std::vector<std::uint8_t> boot(512);
    in.read(reinterpret_cast<char *>(boot.data()), static_cast<std::streamsize>(boot.size()));
    // An image that ends before a whole sector at the volume's offset fails here too, as a short
    // read sets the stream's fail bit.
    if (!in) {
        throw ToolError("cannot read the boot sector of " + card.path.string());
    }
    return fatLayout(boot);
}

// The same formula as world::patternBytes, so equal paths and sizes give equal bytes in both. The
// path is hashed as spelled: "/A" and "A" differ. The term 59 * (i / 512) shifts each sector
// against the one before; without it, byte 512 would equal byte 0, because 512 is a multiple of
// 256, whereas now it is 59 more.
std::vector<std::uint8_t> patternBytes(std::string_view path, std::size_t size)
{
    std::uint32_t h = 2166136261u;
    for (const char c : path) {
        h = (h ^ static_cast<std::uint8_t>(c)) * 16777619u;
    }
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(h + i + 59 * (i / kSector));
    }
    return bytes;
}

CardImage::CardImage(int fatBits, std::filesystem::path path, std::uint64_t size)
    : fatBits_(fatBits), path_(std::move(path)), size_(size)
{
}

CardImage CardImage::fat12(std::filesystem::path path, std::uint64_t size)
{
    return CardImage(12, std::move(path), size);
}

CardImage CardImage::fat16(std::filesystem::path path, std::uint64_t size)
{
    return CardImage(16, std::move(path), size);
}

CardImage CardImage::fat32(std::filesystem::path path, std::uint64_t size)
{
    return CardImage(32, std::move(path), size);
}

// Works on an existing image: fatBits 0 makes build() skip creation and formatting, so only the
// recorded steps are applied and the formatting options have no effect.
CardImage CardImage::onto(CardFile card)
{
    CardImage image(0, std::move(card.path), 0);
    image.offset_ = card.offset;
    return image;
}

CardImage &CardImage::partitioned()
{
    partitioned_ = true;
    // mkfs.fat is given the partition start in sectors, but mtools and CardFile need it in bytes,
    // so it is converted once here.
    offset_ = std::uint64_t{kPartitionStart} * kSector;
    return *this;
}

CardImage &CardImage::sectorsPerCluster(unsigned sectors)
{
    sectorsPerCluster_ = sectors;
    return *this;
}

CardImage &CardImage::sectorSize(unsigned bytes)
{
    sectorSize_ = bytes;
    return *this;
}

CardImage &CardImage::label(std::string label)
{
    label_ = std::move(label);
    return *this;
}

CardImage &CardImage::dir(std::string path)
{
    steps_.push_back(Step{Op::dir, std::move(path), {}});
    return *this;
}

CardImage &CardImage::file(std::string path, std::size_t size)
{
    // The pattern is made in a statement of its own because the next line moves `path` away.
    std::vector<std::uint8_t> bytes = patternBytes(path, size);
    steps_.push_back(Step{Op::file, std::move(path), std::move(bytes)});
    return *this;
}

CardImage &CardImage::file(std::string path, std::vector<std::uint8_t> bytes)
{
    steps_.push_back(Step{Op::file, std::move(path), std::move(bytes)});
    return *this;
}

CardImage &CardImage::text(std::string path, std::string_view text)
{
    return file(std::move(path), std::vector<std::uint8_t>(text.begin(), text.end()));
}

CardImage &CardImage::remove(std::string path)
{
    steps_.push_back(Step{Op::remove, std::move(path), {}});
    return *this;
}

CardImage &CardImage::readOnly(std::string path)
{
    steps_.push_back(Step{Op::readOnly, std::move(path), {}});
    return *this;
}

// Can be called repeatedly: for a new image the old file is removed and everything is made again
// from the recorded options and steps. If a tool fails, the exception leaves the image as far as
// it had got.
CardFile CardImage::build() const
{
    const CardFile card{path_, offset_};
    if (fatBits_ != 0) {
        std::filesystem::remove(path_);
        {
            std::ofstream create(path_, std::ios::binary);
            if (!create) {
                throw ToolError("cannot create " + path_.string());
            }
        }
        // The length is set without writing data, so the image starts as all zeros and can be
        // sparse on the host.
        std::filesystem::resize_file(path_, size_);
        // --invariant replaces the values mkfs.fat would take from the clock, such as the volume
        // ID, with constants, so that formatting repeats.
        std::vector<std::string> mkfs{"mkfs.fat", "-F", std::to_string(fatBits_), "--invariant"};
        unsigned spc = sectorsPerCluster_;
        if (spc == 0 && fatBits_ != 12) {
            // One-sector clusters let a small image reach the cluster count its FAT type needs:
            // FAT16 starts at 4085 clusters, about 2 MiB at this size. For FAT12 the choice is
            // left to mkfs.fat unless the caller sets one.
            spc = 1;
        }
        if (spc != 0) {
            mkfs.insert(mkfs.end(), {"-s", std::to_string(spc)});
        }
        if (!label_.empty()) {
            mkfs.insert(mkfs.end(), {"-n", label_});
        }
        if (sectorSize_ != 0) {
            mkfs.insert(mkfs.end(), {"-S", std::to_string(sectorSize_)});
        }
        if (partitioned_) {
            // The table goes into sector 0, before the volume. mkfs.fat then formats from --offset
            // onwards, and -h records the same number as the volume's hidden sectors.
            writeMbr(path_, fatBits_, size_ / kSector, kPartitionStart);
            mkfs.insert(mkfs.end(),
                        {"--offset", std::to_string(kPartitionStart), "-h", std::to_string(kPartitionStart)});
        }
        mkfs.push_back(path_.string());
        runChecked(mkfs);
    }
    const std::string image = imageArg(card);
    const ScratchDir scratch;
    // Order matters: a directory must be recorded before the files in it, and a file before its
    // removal or its read-only mark.
    for (const Step &step : steps_) {
        switch (step.op) {
            case Op::dir:
                runChecked({"mmd", "-i", image, mtoolsPath(step.path)});
                break;
            case Op::file: {
                const std::filesystem::path source = scratch / "content";
                writeWhole(source, step.bytes);
                // "-D o" overwrites an existing file of that name without asking, so a later step
                // can replace an earlier file. The host file "content" is reused and truncated for
                // each step.
                runChecked({"mcopy", "-i", image, "-D", "o", source.string(), mtoolsPath(step.path)});
                break;
            }
            case Op::remove:
                runChecked({"mdel", "-i", image, mtoolsPath(step.path)});
                break;
            case Op::readOnly:
                runChecked({"mattrib", "-i", image, "+r", mtoolsPath(step.path)});
                break;
        }
    }
    return card;
}

// The target "-" sends the file to mcopy's stdout, which run() collects as raw bytes, so zeros and
// line ends arrive unchanged.
std::vector<std::uint8_t> mtype(const CardFile &card, std::string_view path)
{
    const ToolRun r = runChecked({"mcopy", "-n", "-i", imageArg(card), mtoolsPath(path), "-"});
    return std::vector<std::uint8_t>(r.out.begin(), r.out.end());
}

std::vector<std::string> mdir(const CardFile &card, std::string_view dir)
{
    const ToolRun r = runChecked({"mdir", "-a", "-i", imageArg(card), mtoolsPath(dir)});
    // A header ending in "Directory for ...", a blank line, one line an entry, then the summary,
    // which starts with a space.
    std::vector<std::string> names;
    std::size_t pos = r.out.find("Directory for ");
    if (pos == std::string::npos) {
        throw ToolError("mdir: unexpected output: " + r.out);
    }
    pos = r.out.find('\n', pos);
    bool inEntries = false;
    while (pos != std::string::npos && pos + 1 < r.out.size()) {
        const std::size_t start = pos + 1;
        pos = r.out.find('\n', start);
        const std::string_view line(r.out.data() + start,
                                    (pos == std::string::npos ? r.out.size() : pos) - start);
        // The first blank line ends the header and opens the entries; a later one closes them.
        if (line.empty() && !inEntries) {
            inEntries = true;
            continue;
        }
        // The length test also keeps the fixed columns below within the line: the base name is in
        // columns 0 to 7 and the extension in 9 to 11, so "SHLOG    TXT" gives "SHLOG.TXT".
        if (line.empty() || line.front() == ' ' || line.size() < 12) {
            break;
        }
        const std::string base = trimRight(line.substr(0, 8));
        const std::string ext = trimRight(line.substr(9, 3));
        if (base == "." || base == "..") {
            continue;
        }
        names.push_back(upper(ext.empty() ? base : base + "." + ext));
    }
    return names;
}

// Checks without repairing, as -n makes fsck.fat leave the volume unchanged. It calls run() and
// not runChecked(), because a non-zero exit is a finding to report here; a tool that cannot be
// started still throws.
FsckReport fsck(const CardFile &card)
{
    FsckReport report;
    ToolRun r;
    if (card.offset == 0) {
        r = run({"fsck.fat", "-n", card.path.string()});
    } else {
        // fsck.fat expects the volume at the start of its file, so a partitioned one is copied
        // out. The tool must finish inside this block, since the copy is deleted with `scratch` at
        // its end.
        const ScratchDir scratch;
        const std::filesystem::path copy = scratch / "volume.img";
        copyTail(card.path, card.offset, copy);
        r = run({"fsck.fat", "-n", copy.string()});
    }
    report.clean = r.status == 0;
    report.output = r.out + r.err;
    return report;
}

ScratchDir::ScratchDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "shotlink-XXXXXX").string();
    // mkdtemp replaces the six X's in place with a unique suffix and creates the directory, so
    // `pattern` holds the real name only after the call.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    path_ = pattern;
}

ScratchDir::~ScratchDir()
{
    std::error_code ignored;
    // The error_code overload reports failure without a filesystem_error, which could not leave a
    // destructor without ending the program.
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace shotlink::test
