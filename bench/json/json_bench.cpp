// Compact writer on an event-sized record; parse and skip on ~300-byte and 64 KiB documents.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/json/reader.hpp"
#include "platform/json/write.hpp"

namespace {

using namespace kelo::json;

// A fixed 16-byte id, written both as the record's id and as its correlation id.
const std::array<std::uint8_t, 16> kId{0x5f, 0x0c, 0x3e, 0x21, 0x9a, 0x4b, 0x4c, 0x1d,
                                       0x8e, 0x77, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc};

// Writes one three-level event object into `out`. The outer, kind and data writers all append to
// the same string, so each inner object must be ended before its parent writes again: data closes,
// then kind, then the outer record resumes with its last fields.
void write_event(std::string& out) {
  auto w = json_begin_object(out);
  json_write_uuid_field(w, "id", kId);
  json_write_str_field(w, "stream_id", "conversation-7f3a");
  json_write_u64_field(w, "sequence", 42);
  json_write_str_field(w, "timestamp", "2026-12-15T05:31:08.123456789Z");
  json_write_member_key(w, "kind");
  auto kind = json_begin_object(out);
  json_write_variant_tag(kind, "ToolCallCompleted");
  json_write_member_key(kind, "data");
  auto data = json_begin_object(out);
  json_write_str_field(data, "call_id", "call_0001");
  // Quotes and newlines in this value make the writer take its escaping path.
  json_write_str_field(data, "result", "total 8\ndrwxr-xr-x 2 user user 4096 \"src\"\n");
  json_write_str_field(data, "result_preview", "total 8");
  json_write_bool_field(data, "is_error", false);
  json_write_u64_field(data, "duration_ms", 1873);
  json_write_bool_field(data, "replayed", false);
  json_end_object(data);
  json_end_object(kind);
  // One optional id is given and one is null, so both cases of the optional field are written.
  json_write_opt_uuid_field(w, "correlation_id", &kId);
  json_write_opt_uuid_field(w, "causation_id", nullptr);
  json_write_str_field(w, "source", "agent");
  json_end_object(w);
}

// Every iteration writes the same text, so the last iteration's `out.size()` times the iteration
// count is the total byte count.
void BM_WriteEventRecord(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    out.reserve(128);
    write_event(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WriteEventRecord);

void BM_WriteValue(benchmark::State& state) {
  // Parsed once, outside the timed loop, so only `write_compact` is measured.
  Value v = parse(R"({"path":"/tmp/x","mode":420,"ratio":0.125,"tags":["a","b","c"],"nested":{"k":[1,2,3]}})").value();
  std::string out;
  for (auto _ : state) {
    out.clear();
    write_compact(out, v);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_WriteValue);

std::string event_text() {
  std::string s;
  write_event(s);
  return s;
}

// Stops once the text reaches 200 bytes short of 64 KiB. The last record can push it a little past
// that, which is why the size is only "about" 64 KiB.
std::string big_document() {
  // An array of records with strings, numbers and nested members, about 64 KiB.
  std::string s = "[";
  for (int i = 0; s.size() < 65536 - 200; ++i) {
    if (i) s += ',';
    s += R"({"name":"item )" + std::to_string(i) +
         R"(","text":"Lorem ipsum dolor sit amet, consectetur adipiscing elit \"quoted\" \u00e9",)"
         R"("count":)" + std::to_string(i * 7919) + R"(,"ratio":)" + std::to_string(i) +
         R"(.25,"ok":true,"tags":["x","y"],"none":null})";
  }
  s += "]";
  return s;
}

void BM_ParseValue(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto v = parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Skips the whole document as one value without building it. This is the counterpart to
// `BM_ParseValue` on the same text.
void BM_Skip(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    Reader r(text);
    auto ok = r.skip_value();
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Buffered(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    Reader r(text);
    auto v = r.read_buffered_value();
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Defined above the registrations: within one file, static objects are initialized in order, so
// both strings exist before the captures take them.
const std::string kSmall = event_text();
const std::string kBig = big_document();

BENCHMARK_CAPTURE(BM_ParseValue, event_300B, kSmall);
BENCHMARK_CAPTURE(BM_ParseValue, doc_64KiB, kBig);
BENCHMARK_CAPTURE(BM_Skip, event_300B, kSmall);
BENCHMARK_CAPTURE(BM_Skip, doc_64KiB, kBig);
BENCHMARK_CAPTURE(BM_Buffered, doc_64KiB, kBig);

}  // namespace
