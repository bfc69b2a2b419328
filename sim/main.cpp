// shotlink-sim: runs the shotlink firmware on the host board against a scripted world and shows
// what it did.
//
// Firmware globals exist once per binary, so each radio build runs in an engine of its own,
// installed next to this front end (shotlink-sim-full, shotlink-sim-lean,
// shotlink-sim-fixed-frame). The front end checks the command line, then hands it unchanged to
// the engine of the chosen build.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <variant>

#include "sim/options.hpp"

namespace {

int start(int argc, char **argv)
{
    auto parsed = sim::parseOptions(argc, argv);
    if (std::holds_alternative<int>(parsed)) {
        return std::get<int>(parsed);
    }
    const auto &options = std::get<sim::Options>(parsed);

    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        std::fprintf(stderr, "shotlink-sim: cannot find where shotlink-sim lives: %s\n",
                     ec.message().c_str());
        return sim::kExitUsage;
    }
    const auto engine = self.parent_path() / ("shotlink-sim-" + options.build);
    ::execv(engine.c_str(), argv);
    std::fprintf(stderr, "shotlink-sim: cannot start the engine of the %s build (%s): %s\n",
                 options.build.c_str(), engine.c_str(), std::strerror(errno));
    return sim::kExitUsage;
}

}  // namespace

int main(int argc, char **argv)
{
    try {
        return start(argc, argv);
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "shotlink-sim: out of memory\n");
    } catch (const std::exception &e) {
        std::fprintf(stderr, "shotlink-sim: %s\n", e.what());
    }
    return sim::kExitFailed;
}
