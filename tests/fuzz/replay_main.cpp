// Runs one fuzz target once over each file of its corpus, so the ordinary
// build checks every kept input without libFuzzer.
//
//   fuzz_replays TARGET FILE_OR_FOLDER...
//
// Folders count as every file inside, in name order. An unknown target or no
// file at all is a failure, so a misspelt name or corpus never passes
// unnoticed.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "replay_targets.hpp"

namespace {

const fuzz::ReplayTarget* replay_target_named(std::string_view name) {
  for (const fuzz::ReplayTarget& target : fuzz::replay_targets()) {
    if (target.name == name) return &target;
  }
  return nullptr;
}

void print_replay_targets() {
  std::fprintf(stderr, "the fuzz targets are:");
  for (const fuzz::ReplayTarget& target : fuzz::replay_targets()) {
    std::fprintf(stderr, " %.*s", static_cast<int>(target.name.size()), target.name.data());
  }
  std::fprintf(stderr, "\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s TARGET FILE_OR_FOLDER...\n", argv[0]);
    print_replay_targets();
    return 1;
  }
  const fuzz::ReplayTarget* target = replay_target_named(argv[1]);
  if (!target) {
    std::fprintf(stderr, "no fuzz target named \"%s\"\n", argv[1]);
    print_replay_targets();
    return 1;
  }
  namespace fs = std::filesystem;
  std::vector<fs::path> inputs;
  for (int i = 2; i < argc; ++i) {
    fs::path arg = argv[i];
    if (fs::is_directory(arg)) {
      for (const auto& entry : fs::recursive_directory_iterator(arg)) {
        if (entry.is_regular_file()) inputs.push_back(entry.path());
      }
    } else {
      inputs.push_back(arg);
    }
  }
  std::sort(inputs.begin(), inputs.end());
  if (inputs.empty()) {
    std::fprintf(stderr, "no inputs to replay for %s\n", argv[1]);
    return 1;
  }
  for (const fs::path& input : inputs) {
    std::ifstream in(input, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", input.c_str());
      return 1;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "%s (%zu bytes)\n", input.c_str(), bytes.size());
    target->test_one_input(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  std::fprintf(stderr, "%s: replayed %zu inputs\n", argv[1], inputs.size());
  return 0;
}
