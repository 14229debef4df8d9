// libsodium's random bytes (the keyed mode's ephemeral keys, session names, cookie secrets and
// nonces), drawn from a scenario's seed instead of the system, so that a seed replays exactly.
#pragma once

#include <cstdint>

namespace sim {

// Installs the seeded source in libsodium (once, before it starts) and restarts it from `seed`.
void seed_sodium_random(uint64_t seed);

}  // namespace sim
