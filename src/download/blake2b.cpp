/*
 * Wraps libsodium's streaming BLAKE2b so that one null pointer stands for every setup failure: the
 * constructor leaves state_ empty, update() then drops its bytes and finish() gives nothing.
 */
#include "download/blake2b.h"

#include <sodium.h>

#include <new>

namespace {
constexpr std::size_t digest_bytes = sizeof(Blake2bDigest);
static_assert(digest_bytes == crypto_generichash_blake2b_BYTES_MAX, "BLAKE2b-512");
}  // namespace

struct Blake2b::State {
    crypto_generichash_blake2b_state hash;
};

Blake2b::Blake2b() {
    // sodium_init() picks the code for this processor; it may be called any
    // number of times, from any thread.
    if (sodium_init() < 0) {
        // A repeated sodium_init() returns 1, which is success too, so only a negative result
        // leaves state_ null.
        return;
    }
    state_.reset(new (std::nothrow) State);
    if (state_ && crypto_generichash_blake2b_init(&state_->hash, nullptr, 0, digest_bytes) != 0) {
        state_.reset();
    }
}

// Defined here because unique_ptr can delete State only where that type is complete.
Blake2b::~Blake2b() = default;

void Blake2b::update(const void* data, std::size_t size) {
    if (state_) {
        crypto_generichash_blake2b_update(&state_->hash, static_cast<const unsigned char*>(data),
                                          size);
    }
}

std::optional<Blake2bDigest> Blake2b::finish() {
    Blake2bDigest digest{};
    if (!state_ ||
        crypto_generichash_blake2b_final(&state_->hash, digest.data(), digest.size()) != 0) {
        return std::nullopt;
    }
    return digest;
}
