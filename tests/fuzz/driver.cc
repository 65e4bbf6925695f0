// A small coverage-guided fuzzer: inputs that reach new code edges (as
// reported by GCC's -fsanitize-coverage=trace-pc) join the corpus and are
// mutated further. Sanitizer reports and inputs that run too long end the
// run with the input written to fuzz-crash-<name>.bin.
//
// Usage: fuzz_<name> <seconds> [corpus files...]

#include <sanitizer/common_interface_defs.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "orvanta/fuzz/fuzz.h"

namespace {

// The coverage hook reduces an edge hash modulo this size, so two edges can fall into one slot and
// then count as one.
constexpr std::size_t kMapSize = 1 << 16;
constexpr std::size_t kMaxInput = 4096;
constexpr unsigned kInputSecondsLimit = 5;

// Written by the coverage hook, read by the loop; one thread only.
std::array<std::uint8_t, kMapSize> g_edges{};
// Slots reached by any input so far. They hold only 0 or 1, which lets main sum them to count
// edges.
std::array<std::uint8_t, kMapSize> g_seen{};
std::uintptr_t g_previous = 0;
// Points at the caller's input only while the target runs, so a death outside Run finds null and
// writes no file.
const orvanta::Bytes* g_current = nullptr;
std::string g_crash_file;

// Serves the sanitizer's death callback and both signal handlers. The file it writes can be passed
// back as a corpus argument to replay the input.
void DumpCurrent() {
  if (g_current == nullptr) return;
  std::ofstream(g_crash_file, std::ios::binary)
      .write(reinterpret_cast<const char*>(g_current->data()),
             static_cast<std::streamsize>(g_current->size()));
  std::fprintf(stderr, "fuzz: input written to %s: %s\n", g_crash_file.c_str(),
               orvanta::HexEncode(*g_current).c_str());
}

void OnTimeout(int) {
  static const char msg[] = "fuzz: an input ran longer than the limit\n";
  (void)!write(2, msg, sizeof msg - 1);
  DumpCurrent();
  // Ends the process without static destructors, since the signal may have stopped the target
  // halfway through a change.
  _exit(1);
}

void OnAbort(int) {
  DumpCurrent();
  // With the default action back, the raised signal ends the process as an abort instead of
  // entering this handler again.
  signal(SIGABRT, SIG_DFL);
  raise(SIGABRT);
}

// Runs one input; true when it reached an edge no input reached before.
bool Run(const orvanta::Bytes& input) {
  g_edges.fill(0);
  // Without this reset the first edge of an input would depend on where the previous input ended.
  g_previous = 0;
  g_current = &input;
  alarm(kInputSecondsLimit);
  LLVMFuzzerTestOneInput(input.data(), input.size());
  alarm(0);
  g_current = nullptr;
  bool fresh = false;
  // The scan goes on after the first new slot: an edge left unmarked here would make a later input
  // look fresh for no reason.
  for (std::size_t i = 0; i < kMapSize; ++i) {
    if (g_edges[i] != 0 && g_seen[i] == 0) {
      g_seen[i] = 1;
      fresh = true;
    }
  }
  return fresh;
}

// Applies one to four random changes to a copy of base. The corpus must not be empty, because
// pick(0) would divide by zero. A step that does not fit the current size does nothing, so the
// result can equal base.
orvanta::Bytes Mutate(const orvanta::Bytes& base, const std::vector<orvanta::Bytes>& corpus,
                      std::mt19937_64& rng) {
  orvanta::Bytes out = base;
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  static constexpr std::uint8_t kInteresting[] = {0x00, 0x01, 0x7f, 0x80, 0xff, 0x72, 0x7a,
                                                  0x78, 0x8c, 0x10, 0x2d, 0x5a, '[', '{'};
  const int steps = 1 + static_cast<int>(pick(4));
  for (int s = 0; s < steps; ++s) {
    switch (pick(7)) {
      case 0:
        if (!out.empty()) out[pick(out.size())] ^= static_cast<std::uint8_t>(1u << pick(8));
        break;
      case 1:
        if (!out.empty()) out[pick(out.size())] = kInteresting[pick(std::size(kInteresting))];
        break;
      case 2:
        if (!out.empty()) out[pick(out.size())] = static_cast<std::uint8_t>(rng());
        break;
      case 3:
        if (out.size() < kMaxInput) {
          out.insert(out.begin() + static_cast<long>(pick(out.size() + 1)),
                     static_cast<std::uint8_t>(rng()));
        }
        break;
      case 4:
        if (!out.empty()) {
          std::size_t at = pick(out.size());
          // Keeps the erased range inside the input: with 10 bytes and at = 7, the minimum is 3,
          // so n is 1 to 3.
          std::size_t n = 1 + pick(std::min<std::size_t>(8, out.size() - at));
          out.erase(out.begin() + static_cast<long>(at), out.begin() + static_cast<long>(at + n));
        }
        break;
      case 5: {
        const orvanta::Bytes& other = corpus[pick(corpus.size())];
        if (!other.empty()) {
          std::size_t from = pick(other.size());
          std::size_t at = pick(out.size() + 1);
          // Splices two inputs: the first `at` bytes stay and the tail of the other input follows,
          // cut to kMaxInput.
          out.resize(at);
          out.insert(out.end(), other.begin() + static_cast<long>(from), other.end());
          if (out.size() > kMaxInput) out.resize(kMaxInput);
        }
        break;
      }
      default:
        if (out.size() > 1) out.resize(pick(out.size()));
        break;
    }
  }
  return out;
}

}  // namespace

// Must stay uninstrumented, or the hook would call itself without end. The return address
// identifies the calling block.
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  // The shift keeps direction apart: 0x1000 to 0x1010 marks slot 0x1810, while the way back marks
  // 0x1808.
  g_edges[(pc ^ (g_previous >> 1)) % kMapSize] = 1;
  g_previous = pc;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <seconds> [corpus files...]\n", argv[0]);
    return 2;
  }
  std::string name = argv[0];
  name = name.substr(name.find_last_of('/') + 1);
  g_crash_file = "fuzz-crash-" + name + ".bin";
  __sanitizer_set_death_callback(DumpCurrent);
  signal(SIGALRM, OnTimeout);
  signal(SIGABRT, OnAbort);

  std::vector<orvanta::Bytes> corpus = FuzzSeeds();
  // The empty input also guarantees a non-empty corpus, which the modulo in the loop below relies
  // on.
  corpus.push_back({});
  for (int i = 2; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  for (const auto& input : corpus) Run(input);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::stoi(argv[1]));
  std::mt19937_64 rng(std::random_device{}());
  std::size_t runs = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // The clock is read once per 256 runs, so the loop can pass the deadline by up to one batch.
    for (int batch = 0; batch < 256; ++batch, ++runs) {
      orvanta::Bytes input = Mutate(corpus[rng() % corpus.size()], corpus, rng);
      if (Run(input)) corpus.push_back(std::move(input));
    }
  }
  std::size_t edges = 0;
  for (std::uint8_t seen : g_seen) edges += seen;
  std::printf("%s: %zu runs, corpus %zu, %zu edges, no failures\n", name.c_str(), runs, corpus.size(),
              edges);
  return 0;
}
