// SPDX-License-Identifier: Apache-2.0
// Small helpers shared by the codec suites.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

namespace codec_test {

// Lowercase hex of a byte range, written independently of the renderers under test.
inline std::string hex_of(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// Deterministic filler for long or odd-length inputs.
inline std::vector<std::uint8_t> pattern(std::size_t size, std::uint32_t seed = 0x2545F491u) {
  std::vector<std::uint8_t> out(size);
  std::uint32_t x = seed;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

// Sets or removes an environment variable of this process. Note that the
// Windows runtime cannot hold an empty value: setting "" removes the variable.
void set_env(const char* name, const char* value);
void unset_env(const char* name);

// Runs round() rounds times on each of threads threads, all released at
// once so their first calls overlap; the sum of what the rounds return (the
// results each found wrong).
inline int wrong_in_threads(int threads, int rounds, const std::function<int()>& round) {
  std::atomic<bool> go{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < rounds; ++i) wrong += round();
    });
  }
  go = true;
  for (auto& thread : running) thread.join();
  return wrong.load();
}

}  // namespace codec_test
