// The engine's face in a build without Unicorn (the arm-linux cross build of the simulator):
// every image it is asked to run is refused, so --cpu m4 says so in one line.
#include <stdexcept>

#include "board/m4/engine.hpp"

namespace board::m4 {

struct Engine::Context {};
struct Engine::Task {};
struct Engine::Fault {};

Engine::Engine(kernel::Cpu &cpu, const std::filesystem::path &image) : cpu_(cpu)
{
    throw std::runtime_error(image.string() +
                             ": this build of the simulator has no Cortex-M4F engine (Unicorn)");
}

Engine::~Engine() = default;

void Engine::main() {}

std::optional<std::uint32_t> Engine::variable(const std::string &) const
{
    return std::nullopt;
}

std::vector<std::string> Engine::watchAccesses(const std::vector<std::string> &)
{
    return {};
}

std::vector<VolatileRange> Engine::watchVolatiles(const std::function<bool(const VolatileRange &)> &)
{
    return {};
}

std::optional<std::uint32_t> Engine::imageAddress(const volatile void *) const
{
    return std::nullopt;
}

bool Engine::waitsAt(std::uint32_t, std::uint32_t) const
{
    return false;
}

const kernel::Cpu::Task *Engine::task(std::uint32_t) const
{
    return nullptr;
}

std::vector<StackUse> Engine::stacks() const
{
    return {};
}

void Engine::runHandler(std::uint32_t, std::uint32_t, std::uint32_t) {}

}  // namespace board::m4
