// The engine of shotlink-sim for one radio build (shotlink-sim-full, -lean, -fixed-frame). The
// front end shotlink-sim starts the right one; each takes the same command line.
#include <cstdio>
#include <new>
#include <stdexcept>
#include <variant>

#include "sim/engine.hpp"
#include "sim/options.hpp"

int main(int argc, char **argv)
{
    // Nothing leaves the engine uncaught: out of memory or an error of the host (a file system
    // that fails) ends the run with one line and the exit status of a failed run.
    try {
        auto parsed = sim::parseOptions(argc, argv);
        if (std::holds_alternative<int>(parsed)) {
            return std::get<int>(parsed);
        }
        return sim::runEngine(std::get<sim::Options>(parsed));
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "shotlink-sim: out of memory\n");
    } catch (const std::exception &e) {
        std::fprintf(stderr, "shotlink-sim: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "shotlink-sim: stopped by an unknown error\n");
    }
    return sim::kExitFailed;
}
