// The library's own threads on the POSIX systems: std::thread.
#include "Thread.h"

#include <thread>

namespace ferrox::platform {

struct TThread::TImpl {
    std::thread thread;
};

TThread::TThread() : FImpl(std::make_unique<TImpl>()) {}

// Detaches rather than joins, so a body still running outlives this object.
TThread::~TThread() { Detach(); }

// Any earlier thread is detached first, because assigning to a joinable std::thread would
// terminate the process; the priority is ignored here.
void TThread::Start(std::function<void()> body, TThreadPriority) {
    Detach();
    FImpl->thread = std::thread(std::move(body));
}

bool TThread::Joinable() const { return FImpl->thread.joinable(); }

bool TThread::IsCurrent() const { return FImpl->thread.get_id() == std::this_thread::get_id(); }

void TThread::Join() {
    if (FImpl->thread.joinable()) FImpl->thread.join();
}

void TThread::Detach() {
    if (FImpl->thread.joinable()) FImpl->thread.detach();
}

}  // namespace ferrox::platform
