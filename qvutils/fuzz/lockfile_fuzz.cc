// Feeds arbitrary bytes to the judgement of a lock file's content. A holder it names must be a
// process id that kill and ps can only take as one, and a lock file written for that holder
// must be judged to name the same one.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qvutils/store/json.h"
#include "qvutils/store/locks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvutils;
  const LockFileJudgement judged = JudgeLockFileText(std::string_view(reinterpret_cast<const char*>(data), size));
  if (judged.kind != LockFileJudgement::Kind::Held) {
    if (!judged.holder.empty()) __builtin_trap();
    return 0;
  }
  const std::string& pid = judged.holder;
  if (pid.empty() || pid.size() > 10 || pid[0] < '1' || pid[0] > '9') __builtin_trap();
  for (char c : pid) {
    if (c < '0' || c > '9') __builtin_trap();
  }
  const LockFileJudgement again = JudgeLockFileText(JsonMarshalIndent(LockData{{"pid", pid}}, "", "\t"));
  if (again.kind != LockFileJudgement::Kind::Held || again.holder != pid) __builtin_trap();
  return 0;
}
