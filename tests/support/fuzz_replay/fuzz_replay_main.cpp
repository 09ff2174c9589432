// Runs a fuzz harness without libFuzzer, so that every test run (the sanitized one included)
// feeds it its seed corpus and a fixed set of derived inputs: each seed, each seed cut short at
// every length up to 512 bytes, each seed with single bytes flipped, and pseudo-random inputs
// from a fixed seed. A fault aborts the program, which fails the test. Real fuzzing stays with
// the libFuzzer build (make fuzz).
//   <harness>_replay [CORPUS_DIR]
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

constexpr size_t kMaxCut = 512;
constexpr int kRandomInputs = 256;

size_t g_inputs = 0;

void Feed(const std::vector<uint8_t>& input) {
  // A copy of exactly the input's size, so a read past its end is a sanitizer finding.
  std::vector<uint8_t> copy(input);
  LLVMFuzzerTestOneInput(copy.empty() ? nullptr : copy.data(), copy.size());
  ++g_inputs;
}

void FeedDerived(const std::vector<uint8_t>& seed) {
  Feed(seed);
  for (size_t n = 0; n < seed.size() && n <= kMaxCut; ++n) Feed(std::vector<uint8_t>(seed.begin(), seed.begin() + n));
  // Flips at a few spread positions: enough to leave the seed's happy path.
  const size_t step = seed.size() / 16 + 1;
  for (size_t at = 0; at < seed.size(); at += step) {
    for (uint8_t value : {uint8_t{0x00}, uint8_t{0xFF}, static_cast<uint8_t>(seed[at] ^ 0x20)}) {
      std::vector<uint8_t> flipped = seed;
      flipped[at] = value;
      Feed(flipped);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::vector<uint8_t>> seeds;
  if (argc > 1 && argv[1][0] != '\0') {
    std::error_code error;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(argv[1], error)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    if (error) {
      std::fprintf(stderr, "fuzz replay: cannot read %s: %s\n", argv[1], error.message().c_str());
      return 2;
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      std::ifstream in(file, std::ios::binary);
      seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  Feed({});
  for (const auto& seed : seeds) FeedDerived(seed);
  std::mt19937 random(20261217);
  for (int i = 0; i < kRandomInputs; ++i) {
    std::vector<uint8_t> input(random() % 1024);
    for (uint8_t& byte : input) byte = static_cast<uint8_t>(random());
    Feed(input);
  }
  std::printf("fuzz replay: %zu seeds, %zu inputs, no fault\n", seeds.size(), g_inputs);
  return 0;
}
