#pragma once
// Driver misuse, made visible instead of forgiven: a transfer on a closed link, a close of a
// closed or null handle, an open of an open instance, a call before the driver's init.
#include <cstdint>
#include <string>
#include <vector>

#include "board/costs.hpp"

namespace board::drivers {

struct Fault {
    costs::Nanos at;
    std::string what;
};

class Faults {
public:
    // Misuse that repeats with every transfer of a long run would fill memory: the first kKept
    // faults are kept, and every one is counted.
    static constexpr std::size_t kKept = 1000;

    void record(costs::Nanos at, std::string what)
    {
        ++count_;
        if (faults_.size() < kKept) {
            faults_.push_back(Fault{at, std::move(what)});
        }
    }
    // The first kKept faults, in order.
    const std::vector<Fault> &all() const { return faults_; }
    std::uint64_t count() const { return count_; }
    bool empty() const { return count_ == 0; }

private:
    std::vector<Fault> faults_;
    std::uint64_t count_ = 0;
};

}  // namespace board::drivers
