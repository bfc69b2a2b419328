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
    void record(costs::Nanos at, std::string what) { faults_.push_back(Fault{at, std::move(what)}); }
    const std::vector<Fault> &all() const { return faults_; }
    bool empty() const { return faults_.empty(); }

private:
    std::vector<Fault> faults_;
};

}  // namespace board::drivers
