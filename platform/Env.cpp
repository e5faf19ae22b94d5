/*
 * Library code gets the test's environment when one is installed, else Env::Default(); installing
 * it is one atomic pointer store.
 */
#include "Env.h"

#include <atomic>

namespace ferrox::platform {
namespace {

std::atomic<Env *> gTestEnv{nullptr};

}  // namespace

Env *CurrentEnv() {
    Env *e = gTestEnv.load(std::memory_order_acquire);
    return e != nullptr ? e : Env::Default();
}

void SetEnvForTesting(Env *env) { gTestEnv.store(env, std::memory_order_release); }

}  // namespace ferrox::platform
