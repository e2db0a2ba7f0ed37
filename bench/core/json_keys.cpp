// Reading an object of many keys, as a command's arguments and as a file,
// against reading an array of the same strings and numbers in the same
// order (`["k0",0,"k1",1,...]`, as long a text to within a byte per key): the
// object's keys each take one hashed lookup in their object, so the object
// reads in time that grows with the number of keys, as the array does. Sizes:
// 400,000 keys (what 4 MiB of arguments holds) and a tenth of that, rounds of
// one run of each in turned order, the median of the rounds' own ratios
// (BENCH_ROUNDS rounds if set, else 9). Goals: an object at most 8x its array
// at either size. Measured here: under 2x at 40,000 keys, about 5x at
// 400,000, where the keys' hash table no longer fits in the caches; a search
// of each object's keys one by one made it over 1,000x.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/json.hpp"
#include "runs.hpp"

namespace {

struct Texts {
  std::string object, array;
};

Texts texts_of(std::size_t keys) {
  Texts t{"{", "["};
  for (std::size_t i = 0; i < keys; ++i) {
    std::string key = "\"k" + std::to_string(i) + "\"", value = std::to_string(i);
    const char* comma = i ? "," : "";
    t.object += comma + key + ":" + value;
    t.array += comma + key + "," + value;
  }
  t.object += "}";
  t.array += "]";
  return t;
}

}  // namespace

int main() {
  int rounds = bench::rounds_from_env(9);
  for (std::size_t keys : {40000u, 400000u}) {
    Texts texts = texts_of(keys);
    auto arguments = [](const std::string& text) {
      return [&text] {
        std::string copy = text;
        core::ArgumentReading reading = core::read_arguments(copy);
        if (!reading.reading.value) std::abort();
      };
    };
    auto strict = [](const std::string& text) {
      return [&text] {
        if (!core::parse_strict(text)) std::abort();
      };
    };
    bench::Paired a = bench::paired(rounds, arguments(texts.object), arguments(texts.array));
    bench::Paired s = bench::paired(rounds, strict(texts.object), strict(texts.array));
    std::printf("%zu keys, arguments: object %.3f s, array %.3f s, ratio %.2f, %s\n", keys, a.median_product(),
                a.median_reference(), a.time_ratio(), bench::goal_at_most(a.time_ratio(), 8).c_str());
    std::printf("%zu keys, file: object %.3f s, array %.3f s, ratio %.2f, %s\n", keys, s.median_product(),
                s.median_reference(), s.time_ratio(), bench::goal_at_most(s.time_ratio(), 8).c_str());
  }
  return 0;
}
