// Type lookups and content type detection, as a content reply makes them.
#include <benchmark/benchmark.h>

#include <string>

#include "responder/content_types.hpp"
#include "responder/type_table.hpp"

namespace dovecote::responder {
namespace {

// A table the size of a system glob file's, built from generated lines so
// that the figures do not depend on the machine's files.
const TypeTable& largeTable() {
  static const TypeTable table = [] {
    TypeTable t;
    for (int i = 0; i < 1200; ++i)
      t.addGlobLine("50:application/x-" + std::to_string(i) + ":*.e" + std::to_string(i));
    return t;
  }();
  return table;
}

void lookup(benchmark::State& state, std::string_view extension) {
  const TypeTable& table = largeTable();
  for (auto _ : state) {
    std::string_view ext = extension;
    benchmark::DoNotOptimize(ext);
    benchmark::DoNotOptimize(table.lookup(ext));
  }
}
BENCHMARK_CAPTURE(lookup, hit_exact, ".html");
BENCHMARK_CAPTURE(lookup, hit_lower_case, ".JPG");
BENCHMARK_CAPTURE(lookup, miss_unicode, ".E\xC3\x84");
BENCHMARK_CAPTURE(lookup, miss, ".nothing");

void typeByExtensionCalls(benchmark::State& state) {
  typeByExtension(".html");  // the first call builds the process's table
  for (auto _ : state) {
    std::string_view ext = ".JPG";
    benchmark::DoNotOptimize(ext);
    benchmark::DoNotOptimize(typeByExtension(ext));
  }
}
BENCHMARK(typeByExtensionCalls);

void detect(benchmark::State& state, std::string data) {
  for (auto _ : state) {
    std::string_view view = data;
    benchmark::DoNotOptimize(view);
    benchmark::DoNotOptimize(DetectContentType(view));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(std::min(data.size(), kSniffLength)));
}

std::string textFile() {
  std::string s;
  while (s.size() < 4096) s += "The quick brown fox jumps over the lazy dog.\n";
  return s;
}
std::string binaryFile() {
  // ELF-like bytes: no signature matches, so detection reaches the text row.
  std::string s = std::string(
                      "\x7F"
                      "ELF\x02\x01\x01",
                      7) +
                  std::string(4089, '\0');
  return s;
}

BENCHMARK_CAPTURE(detect, html,
                  "<!DOCTYPE html>\n<html><head><title>x</title></head>" + textFile());
BENCHMARK_CAPTURE(detect, text, textFile());
BENCHMARK_CAPTURE(detect, binary, binaryFile());
BENCHMARK_CAPTURE(detect, png, std::string("\x89PNG\r\n\x1A\n", 8) + std::string(4088, '\0'));

}  // namespace
}  // namespace dovecote::responder
