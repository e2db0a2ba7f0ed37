// The record of an update on trial that a start reads from beside the
// installation: whatever it holds, what it names is a folder beside the
// installation, and what is written reads back the same.
#include "fuzz_support.hpp"
#include "account/updates/trial.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path installed = "/opt/zephrin";
  auto record = updates::read_trial_record(fuzz::text(data, size), installed);
  if (!record) return 0;
  FUZZ_CHECK((installed.parent_path() / record->previous).parent_path() == installed.parent_path());
  FUZZ_CHECK(record->previous.find('/') == std::string::npos);
  auto again = updates::read_trial_record(updates::trial_record_text(*record), installed);
  FUZZ_CHECK(again && again->previous == record->previous && again->inode == record->inode &&
             again->confirmed == record->confirmed && again->abandoned == record->abandoned);
  return 0;
}
