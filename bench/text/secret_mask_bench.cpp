// The secret masker with a long value among its secrets (a base64 key or certificate in `.env`):
// building it, the heap it keeps, and masking a text with the value, or its encoded forms, in it.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/secret_mask.hpp"

namespace {

using kelo::text::SecretMasker;

// KELO_BENCH_SMOKE=1 (the test suite's smoke run): the smallest sizes, only to show each case runs.
const bool kSmoke = std::getenv("KELO_BENCH_SMOKE") != nullptr;

std::string base64_like(std::size_t bytes, std::uint32_t seed) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out(bytes, 'A');
  for (char& c : out) {
    seed = seed * 1103515245u + 12345u;
    c = kDigits[(seed >> 16) % 64];
  }
  return out;
}

std::vector<std::string> secrets(std::size_t long_bytes) {
  return {base64_like(long_bytes, 1), "sk-live-0123456789abcdef", "hunter2-password", "postgres://u:p4ss@db/x"};
}

void size_args(benchmark::internal::Benchmark* b) {
  b->Arg(64 << 10);
  if (!kSmoke) b->Arg(4 << 20)->Arg(50 << 20);
}

// Bytes in use on the heap, the large blocks malloc maps on their own included.
std::size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

void BM_BuildMasker(benchmark::State& state) {
  const auto values = secrets(static_cast<std::size_t>(state.range(0)));
  double kept = 0;
  for (auto _ : state) {
    const std::size_t before = heap_in_use();
    SecretMasker m(values);
    kept = static_cast<double>(heap_in_use() - before);
    benchmark::DoNotOptimize(m);
  }
  state.counters["heap_MiB"] = kept / (1 << 20);
  state.counters["heap_per_secret_byte"] = kept / static_cast<double>(state.range(0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BuildMasker)->Apply(size_args)->Unit(benchmark::kMillisecond)->UseRealTime();

// A log of 1 MiB (tool output, JSON lines) with each value once, the long one near the end.
void BM_MaskText(benchmark::State& state) {
  const auto values = secrets(static_cast<std::size_t>(state.range(0)));
  const SecretMasker m(values);
  std::string text;
  while (text.size() < (1 << 20)) {
    text += R"({"level":"info","msg":"fetched page 17 of the report in 42 ms","token":"sk-live-0123456789abcdeX"})";
    text += "\n";
  }
  for (std::size_t i = 1; i < values.size(); ++i) text += values[i] + "\n";
  text += "key=" + values[0] + "\n";
  std::string masked;
  for (auto _ : state) {
    masked = m.masked(text);
    benchmark::DoNotOptimize(masked);
  }
  if (masked.size() + values[0].size() > text.size() + 64) state.SkipWithError("the long value was not masked");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MaskText)->Apply(size_args)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = 0;
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    for (std::size_t k = 0; k < 3; ++k) group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kDigits[(group >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

std::string percent_encoded(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' || u == '_' ||
        u == '.' || u == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

// The same log with the long value's encoded forms in it: its base64 inside a basic-auth header
// (the value at an odd byte alignment) and its percent-encoded form in a URL. The base64 digits of
// the text are decoded from each of four starts and the text with `%XX` decoded is searched too.
void BM_MaskEncodedForms(benchmark::State& state) {
  const auto values = secrets(static_cast<std::size_t>(state.range(0)));
  const SecretMasker m(values);
  std::string text;
  while (text.size() < (1 << 20)) {
    text += R"({"level":"info","msg":"fetched page 17 of the report in 42 ms","token":"sk-live-0123456789abcdeX"})";
    text += "\n";
  }
  text += "Authorization: Basic " + base64("user:" + values[0]) + "\n";
  text += "https://host/?key=" + percent_encoded(values[0]) + "\n";
  std::string masked;
  for (auto _ : state) {
    masked = m.masked(text);
    benchmark::DoNotOptimize(masked);
  }
  if (masked.size() + values[0].size() > text.size()) state.SkipWithError("the encoded forms were not masked");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MaskEncodedForms)->Apply(size_args)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
