#pragma once
// Owners for secret bytes: signing keys, derived keys, tokens, passwords.
// Each overwrites its bytes when it lets go of them (destruction,
// reassignment, clear, being moved from), so no stray copy of a key is left
// behind in freed memory. Neither can be copied by accident: a copy is
// `clone()`, and reading is spelled `view()` / `get()`, so every place that
// turns a secret into a plain string shows it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vusk {

// Overwrites `size` bytes at `data` with zeros in a way the compiler keeps.
void wipe_memory(void* data, std::size_t size) noexcept;

// Overwrites a plain string's bytes, then empties it: for a secret that
// arrived in, or must leave as, a std::string.
void wipe_string(std::string& text) noexcept;

// Secret bytes of any length (key texts, passwords, tokens).
class Secret {
 public:
  Secret() = default;
  // Copies the bytes; the caller still owns (and wipes) its source.
  explicit Secret(std::string_view text);
  // Takes the text over and wipes what the string still held.
  explicit Secret(std::string&& text);
  explicit Secret(const char* text) : Secret(std::string_view(text)) {}

  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  ~Secret();

  // An explicit second owner of the same bytes.
  Secret clone() const;

  std::string_view view() const { return {data_.get(), size_}; }
  std::span<const std::uint8_t> bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(data_.get()), size_};
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Wipes and empties.
  void clear() noexcept;

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

// Secret bytes of a fixed length (a raw signing key).
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() = default;
  // Takes the bytes over and wipes the source array.
  explicit SecretArray(std::array<std::uint8_t, N>& source) noexcept : bytes_(source) {
    wipe_memory(source.data(), N);
  }
  SecretArray(const SecretArray&) = delete;
  SecretArray& operator=(const SecretArray&) = delete;
  SecretArray(SecretArray&& other) noexcept : bytes_(other.bytes_) {
    wipe_memory(other.bytes_.data(), N);
  }
  SecretArray& operator=(SecretArray&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      wipe_memory(other.bytes_.data(), N);
    }
    return *this;
  }
  ~SecretArray() { wipe_memory(bytes_.data(), N); }

  const std::array<std::uint8_t, N>& get() const { return bytes_; }

 private:
  std::array<std::uint8_t, N> bytes_{};
};

using SecretKey32 = SecretArray<32>;

}  // namespace vusk
