// Redaction throughput: a 64 MiB command output against 100 secrets (and one, for comparison).
// bytes_per_second is per secret pass: output size x number of secrets, per second.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "run/sanitize.hpp"

namespace {

constexpr std::size_t OUTPUT_SIZE = 64 << 20;

// Log-like text: timestamps, words, numbers and key=value pairs.
std::string make_output(std::mt19937& rng) {
  static const char* const words[] = {"INFO", "request", "user", "took", "ms", "GET", "/api/v1/items", "status",
                                      "200", "error", "retrying", "connection", "token", "session", "the",
                                      "a", "value", "id", "{\"key\":", "\"ok\"}", "build", "step", "done"};
  std::string text;
  text.reserve(OUTPUT_SIZE + 256);
  while (text.size() < OUTPUT_SIZE) {
    text += "2024-05-01T12:" + std::to_string(rng() % 60) + ":" + std::to_string(rng() % 60) + "Z";
    for (int i = 0, n = 4 + static_cast<int>(rng() % 10); i < n; ++i) {
      text += ' ';
      text += words[rng() % std::size(words)];
      if (rng() % 4 == 0) text += "=" + std::to_string(rng() % 100000);
    }
    text += '\n';
  }
  text.resize(OUTPUT_SIZE);
  return text;
}

std::string random_value(std::mt19937& rng, const std::string& alphabet, std::size_t length) {
  std::string value(length, ' ');
  for (char& ch : value) ch = alphabet[rng() % alphabet.size()];
  return value;
}

// `kind` 0: API-key-like values (mixed case and digits); 1: lower-case words, whose first letters are common
// in the output. Ten of the secrets occur 50 times each.
void BM_Sanitize(benchmark::State& state) {
  std::mt19937 rng(42);
  std::string output = make_output(rng);
  const std::string alphabet =
      state.range(1) == 0 ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-" : "etaoinshrdlu";
  zelk::SecretMap secrets;
  const auto count = static_cast<int>(state.range(0));
  for (int i = 0; i < count; ++i) {
    const std::string value = random_value(rng, alphabet, 12 + rng() % 36);
    if (i < 10) {
      for (int k = 0; k < 50; ++k) output.replace(rng() % (OUTPUT_SIZE - value.size()), value.size(), value);
    }
    secrets["SECRET_" + std::to_string(i)] = value;
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::string text = output;  // the run's output buffer, rewritten in place
    state.ResumeTiming();
    zelk::sanitize_in_place(text, secrets);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * OUTPUT_SIZE * count);
}
BENCHMARK(BM_Sanitize)->Args({100, 0})->Args({100, 1})->Args({1, 0})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
