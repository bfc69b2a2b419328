#pragma once
// The runtime's minimal console, as the firmware sees it: System_printf formats into a buffer,
// System_flush writes the buffered text out, System_abort writes its message and ends the
// power-up. Each line carries the virtual time at which it was completed.
#include <cstdarg>
#include <functional>
#include <string>
#include <vector>

#include "board/costs.hpp"

namespace board::kernel {
class Cpu;
}

namespace board::drivers {

struct ConsoleLine {
    costs::Nanos at;
    std::string text;  // without the newline
};

class Console {
public:
    using Sink = std::function<void(const ConsoleLine &)>;

    explicit Console(kernel::Cpu &cpu);

    // ---- bus face
    int printf(const char *format, va_list args);
    void flush();
    [[noreturn]] void abort(const char *message);

    // ---- control face
    void sink(Sink sink) { sinks_.push_back(std::move(sink)); }
    // Lines written out so far (flushed), in order.
    const std::vector<ConsoleLine> &lines() const { return lines_; }
    // keep(false): lines go to the sinks only, and lines() stays empty.
    void keep(bool keep) { keep_ = keep; }
    // Writes out what is still buffered (at the end of a power-up).
    void drain();

private:
    void emit(const ConsoleLine &line);

    kernel::Cpu &cpu_;
    std::vector<ConsoleLine> buffered_;  // completed lines not flushed yet
    std::string partial_;                // text after the last newline
    costs::Nanos partialAt_ = 0;
    std::vector<ConsoleLine> lines_;
    bool keep_ = true;
    std::vector<Sink> sinks_;
};

}  // namespace board::drivers
