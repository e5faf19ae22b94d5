// An emulated instrument served in-process for the length of a test, on
// its own loopback address.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "SimServer.h"

namespace ferrox::testing {

// One emulated instrument served in-process for the length of a test.
class TInstrument {
public:
    TInstrument(const std::string &preset, const std::string &address,
                const sim::TSimFaults &faults = {},
                const std::function<void(sim::TSimBoard &)> &change = nullptr) {
        sim::TSimBoard b = *sim::SimPreset(preset);
        b.address = address;
        b.faults = faults;
        if (change) change(b);
        board = b;
        server_ = std::make_unique<sim::TSimServer>(std::vector<sim::TSimBoard>{b});
        error = server_->Open();
        if (error.empty()) thread_ = std::make_unique<sim::TSimThread>(*server_);
    }
    ~TInstrument() {
        thread_.reset();
        server_.reset();
    }
    sim::TSimServer &Server() { return *server_; }
    sim::TSimStats Stats() { return server_->Stats(0); }
    uint32_t Received(uint16_t code) { return Stats().received[code & 0xFF]; }

    sim::TSimBoard board;
    std::string error;

private:
    std::unique_ptr<sim::TSimServer> server_;
    std::unique_ptr<sim::TSimThread> thread_;
};

}  // namespace ferrox::testing
