// The engine of shotlink-sim for one radio build (shotlink-sim-full, -lean, -fixed-frame). The
// front end shotlink-sim starts the right one; each takes the same command line.
#include <variant>

#include "sim/engine.hpp"
#include "sim/options.hpp"

int main(int argc, char **argv)
{
    auto parsed = sim::parseOptions(argc, argv);
    if (std::holds_alternative<int>(parsed)) {
        return std::get<int>(parsed);
    }
    return sim::runEngine(std::get<sim::Options>(parsed));
}
