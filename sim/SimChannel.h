// What one channel of an emulated instrument does with a channel command.
//
// The emulator hands every channel command (alone or as part of a group
// message) to the ISimChannel of the named channel and sends back what the
// handler answers. A handler is owned by the TSimServer it was given to, lives
// as long as that server and is called only from the server's loop thread.
#pragma once

#include <cstdint>

namespace ferrox::sim {

// The largest number of 32-bit words of a channel command or its answer.
inline constexpr uint32_t kSimMaxWords = 1022;

class ISimChannel {
public:
    virtual ~ISimChannel() = default;
    // channel0: the channel number of the message (0-based, 0..63).
    // req/reqWords: the command words, in host order.
    // ans: room for kSimMaxWords answer words; *ansWords receives their count.
    // Returns the channel's result code (0 for success), sent as ErrorCode.
    virtual int16_t Handle(uint32_t channel0, const uint32_t *req, uint32_t reqWords, uint32_t *ans,
                           uint32_t *ansWords) = 0;
};

// A channel without firmware behaviour: answers every command with one fixed
// result code and no answer words.
class TSimErrorChannel final : public ISimChannel {
public:
    explicit TSimErrorChannel(int16_t code) : FCode(code) {}
    int16_t Handle(uint32_t, const uint32_t *, uint32_t, uint32_t *, uint32_t *ansWords) override {
        *ansWords = 0;
        return FCode;
    }

private:
    int16_t FCode;
};

}  // namespace ferrox::sim
