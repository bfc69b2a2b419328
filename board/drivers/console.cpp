/*
 * Splits formatted text into time-stamped lines and holds them until flush or drain passes them to
 * emit, which stores them and calls the sinks. Text without its newline survives a flush and is
 * written out by drain.
 */
#include "board/drivers/console.hpp"

#include <cstdio>

#include "board/kernel/cpu.hpp"

namespace board::drivers {

Console::Console(kernel::Cpu &cpu) : cpu_(cpu) {}

int Console::printf(const char *format, va_list args)
{
    char text[512];
    int n = std::vsnprintf(text, sizeof text, format, args);
    // vsnprintf returns the length it wanted, not what fitted: 600 characters give n = 600, but
    // 511 are kept. A negative result gives no text.
    std::string s(text, n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1));
    for (char c : s) {
        if (partial_.empty()) {
            // Remembers when the unfinished line began, the time drain gives it.
            partialAt_ = cpu_.now();
        }
        if (c == '\n') {
            buffered_.push_back(ConsoleLine{cpu_.now(), partial_});
            partial_.clear();
        } else {
            partial_ += c;
        }
    }
    cpu_.point(costs::kConsoleCall);
    return n;
}

void Console::emit(const ConsoleLine &line)
{
    if (keep_) {
        lines_.push_back(line);
    }
    for (const auto &sink : sinks_) {
        sink(line);
    }
}

void Console::flush()
{
    for (const auto &line : buffered_) {
        emit(line);
    }
    buffered_.clear();
    cpu_.point(costs::kConsoleCall);
}

void Console::drain()
{
    for (const auto &line : buffered_) {
        emit(line);
    }
    buffered_.clear();
    if (!partial_.empty()) {
        emit(ConsoleLine{partialAt_, partial_});
        partial_.clear();
    }
}

void Console::abort(const char *message)
{
    // Earlier output goes first, so the message comes last.
    drain();
    std::string text = message;
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    emit(ConsoleLine{cpu_.now(), text});
    cpu_.end(kernel::EndReason::aborted, message);
}

}  // namespace board::drivers
