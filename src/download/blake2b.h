// BLAKE2b-512, the hash that a pre-hashed minisign signature covers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

/// A BLAKE2b-512 digest.
using Blake2bDigest = std::array<std::uint8_t, 64>;

/// An unkeyed BLAKE2b-512 hash over bytes given in any number of parts
/// (libsodium's, which uses the fastest code that the processor runs).
class Blake2b {
  public:
    Blake2b();
    ~Blake2b();
    Blake2b(const Blake2b&) = delete;
    Blake2b& operator=(const Blake2b&) = delete;

    /// False when the library could not be started; then finish() gives
    /// nothing.
    bool usable() const { return state_ != nullptr; }

    /// Hashes `size` more bytes.
    void update(const void* data, std::size_t size);

    /// The digest of everything given to update(); nothing when unusable.
    /// Call once.
    std::optional<Blake2bDigest> finish();

  private:
    /// libsodium's state, which must be aligned beyond what its header
    /// would let this one show.
    struct State;
    std::unique_ptr<State> state_;
};
