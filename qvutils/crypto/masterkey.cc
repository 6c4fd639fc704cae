// The master key, assembled for each use from its setting: 49 table values laid out as a 7x7 byte
// matrix, a sequence of mirror operations over it, and the first 25 cells. The recipe is data kept
// beside the agent's other settings (root-only), never code, so no key is built into the program.
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qvutils/base/jsonparse.h"
#include "qvutils/base/scopeguard.h"
#include "qvutils/base/wholefile.h"
#include "qvutils/crypto/crypto.h"
#include "qvutils/logger/logger.h"
#include "qvutils/store/agentpaths.h"

namespace qvutils::crypto {

namespace {

constexpr size_t kSide = 7;
constexpr size_t kTableSize = kSide * kSide;
constexpr size_t kMasterKeyLength = 25;

enum class MirrorKind { AntiDiagonal, MainDiagonal, Column, Row };
struct Mirror {
  MirrorKind Kind;
  size_t Index = 0;  // the column or row
};

// The override of the setting's path (tests) and whether a failure has been logged; the flag
// makes a broken setting cost one log line per process, not one per encryption.
struct SettingState {
  std::mutex mutex;
  std::string pathOverride;    // guarded by mutex
  bool failureLogged = false;  // guarded by mutex
};
SettingState& settingState() {
  static SettingState state;
  return state;
}

std::string settingPath() {
  SettingState& s = settingState();
  std::lock_guard lock(s.mutex);
  return s.pathOverride.empty() ? Paths().MasterKeyTableFile : s.pathOverride;
}

void logFailureOnce(const std::string& path, const std::string& reason) {
  SettingState& s = settingState();
  {
    std::lock_guard lock(s.mutex);
    if (s.failureLogged) return;
    s.failureLogged = true;
  }
  logger::CommonLogger().Println("Master key setting unusable, encryption and decryption disabled :", path, ":",
                                 reason);
}

// Overwrites every text of a parsed document: the table's values are key material.
void wipeDocument(nlohmann::json& doc) {
  if (doc.is_string()) {
    std::string& text = doc.get_ref<std::string&>();
    if (text.capacity() > 0) OPENSSL_cleanse(text.data(), text.capacity());
  } else if (doc.is_structured()) {
    for (auto& item : doc) wipeDocument(item);  // depth bounded by the parser
  }
}

struct ReadSetting {
  std::string Failure;  // empty on success
  std::vector<Mirror> Mirrors;
};

// The sequence: the anti-diagonal, the main diagonal, three different columns and three
// different rows, in any order. Anything else is a damaged setting.
std::optional<std::vector<Mirror>> parseMirrors(const nlohmann::json& list) {
  if (!list.is_array()) return std::nullopt;
  std::vector<Mirror> mirrors;
  int anti = 0, main = 0;
  std::array<bool, kSide> columns{}, rows{};
  int columnCount = 0, rowCount = 0;
  for (const nlohmann::json& item : list) {
    if (!item.is_object()) return std::nullopt;
    auto op = item.find("op");
    if (op == item.end() || !op->is_string()) return std::nullopt;
    const std::string& name = op->get_ref<const std::string&>();
    if (name == "antiDiagonal" || name == "mainDiagonal") {
      if (item.size() != 1) return std::nullopt;
      bool isAnti = name == "antiDiagonal";
      (isAnti ? anti : main)++;
      mirrors.push_back({isAnti ? MirrorKind::AntiDiagonal : MirrorKind::MainDiagonal, 0});
      continue;
    }
    if (name != "column" && name != "row") return std::nullopt;
    auto index = item.find("index");
    if (item.size() != 2 || index == item.end() || !index->is_number_unsigned()) return std::nullopt;
    uint64_t i = index->get<uint64_t>();
    if (i >= kSide) return std::nullopt;
    bool isColumn = name == "column";
    auto& seen = isColumn ? columns : rows;
    if (seen[i]) return std::nullopt;
    seen[i] = true;
    (isColumn ? columnCount : rowCount)++;
    mirrors.push_back({isColumn ? MirrorKind::Column : MirrorKind::Row, static_cast<size_t>(i)});
  }
  if (anti != 1 || main != 1 || columnCount != 3 || rowCount != 3) return std::nullopt;
  return mirrors;
}

// Reads the setting; the table's values go straight into table (protected, 49 x 8 bytes).
ReadSetting readSetting(const std::string& path, ProtectedBuffer& table) {
  ReadSetting result;
  std::string failure;
  FileDescriptor fd = OpenWholeFile(path, failure);
  if (!fd.Ok()) {
    result.Failure = failure;
    return result;
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || (st.st_mode & 077) != 0) {
    result.Failure = "readable by group or others";
    return result;
  }
  // Whoever owns the file can change the key. The agent runs as root; a process of another user
  // (a test) may only trust its own file.
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    result.Failure = "not owned by root";
    return result;
  }
  std::string text;
  int err = ReadBounded(fd.Get(), text);
  auto cleanseText = OnExit([&text] {
    if (text.capacity() > 0) OPENSSL_cleanse(text.data(), text.capacity());
  });
  if (err != 0) {
    result.Failure = err == EFBIG ? TooLargeText(path) : std::strerror(err);
    return result;
  }
  // The parser's own message could quote part of the table, so only its kind is told.
  errors::Result<nlohmann::json> doc = ParseJsonBounded(text);
  if (!doc) {
    result.Failure = "not valid JSON";
    return result;
  }
  auto wipeDoc = OnExit([&doc] { wipeDocument(*doc); });
  if (!doc->is_object()) {
    result.Failure = "not a JSON object";
    return result;
  }
  auto values = doc->find("table");
  if (values == doc->end() || !values->is_array() || values->size() != kTableSize) {
    result.Failure = "\"table\" is not a list of 49 values";
    return result;
  }
  for (size_t i = 0; i < kTableSize; ++i) {
    const nlohmann::json& v = (*values)[i];
    uint64_t number = 0;
    bool ok = v.is_string();
    if (ok) {
      const std::string& digits = v.get_ref<const std::string&>();
      const char* end = digits.data() + digits.size();
      auto [at, ec] = std::from_chars(digits.data(), end, number);
      ok = !digits.empty() && ec == std::errc{} && at == end;
    }
    if (!ok) {
      result.Failure = "\"table\" value " + std::to_string(i) + " is not a decimal text of 64 bits";
      return result;
    }
    std::memcpy(table.data() + i * sizeof number, &number, sizeof number);
    OPENSSL_cleanse(&number, sizeof number);
  }
  auto mirrors = doc->find("mirrors");
  std::optional<std::vector<Mirror>> sequence;
  if (mirrors != doc->end()) sequence = parseMirrors(*mirrors);
  if (!sequence) {
    result.Failure = "\"mirrors\" is not the anti-diagonal, the main diagonal, three columns and three rows";
    return result;
  }
  result.Mirrors = std::move(*sequence);
  return result;
}

void reverseLine(unsigned char* m, size_t r0, size_t c0, long dr, long dc) {
  // Cells i and 6-i of the line swap; the middle cell stays.
  for (size_t i = 0; i < kSide / 2; ++i) {
    size_t j = kSide - 1 - i;
    size_t a = (r0 + dr * static_cast<long>(i)) * kSide + (c0 + dc * static_cast<long>(i));
    size_t b = (r0 + dr * static_cast<long>(j)) * kSide + (c0 + dc * static_cast<long>(j));
    std::swap(m[a], m[b]);
  }
}

void applyMirror(unsigned char* m, const Mirror& op) {
  switch (op.Kind) {
    case MirrorKind::AntiDiagonal:
      reverseLine(m, 0, kSide - 1, 1, -1);
      break;
    case MirrorKind::MainDiagonal:
      reverseLine(m, 0, 0, 1, 1);
      break;
    case MirrorKind::Column:
      reverseLine(m, 0, op.Index, 1, 0);
      break;  // rotateColumn
    case MirrorKind::Row:
      reverseLine(m, op.Index, 0, 0, 1);
      break;  // rotateRow
  }
}

}  // namespace

void SetMasterKeyTablePathForTesting(std::string path) {
  SettingState& s = settingState();
  std::lock_guard lock(s.mutex);
  s.pathOverride = std::move(path);
  s.failureLogged = false;
}

namespace {

// The key, or an empty buffer with the reason in failure (and the setting's path in path).
ProtectedBuffer assembleMasterKey(std::string& path, std::string& failure) {
  path = settingPath();
  errors::Result<ProtectedBuffer> key = Alloc(kMasterKeyLength);
  if (!key.Ok()) {
    failure = "no memory for the key";
    return {};
  }
  (void)Lock(*key);  // a failed lock is logged; the memory is still used
  errors::Result<ProtectedBuffer> matrix = Alloc(kTableSize);
  if (!matrix.Ok()) {
    failure = "no memory for the key";
    return {};
  }
  (void)Lock(*matrix);
  errors::Result<ProtectedBuffer> table = Alloc(kTableSize * sizeof(uint64_t));
  if (!table.Ok()) {
    failure = "no memory for the key";
    return {};
  }
  (void)Lock(*table);

  ReadSetting setting = readSetting(path, *table);
  if (!setting.Failure.empty()) {
    failure = setting.Failure;
    return {};  // never an all-zero key
  }

  unsigned char* m = matrix->data();
  for (size_t r = 0; r < kSide; ++r) {
    for (size_t c = 0; c < kSide; ++c) {
      uint64_t value = 0;
      std::memcpy(&value, table->data() + (kSide * r + c) * sizeof value, sizeof value);
      m[kSide * r + c] = static_cast<unsigned char>((value >> (r + c)) & 0xFF);
      OPENSSL_cleanse(&value, sizeof value);
    }
  }
  (void)Free(*table);
  for (const Mirror& op : setting.Mirrors) applyMirror(m, op);
  std::memcpy(key->data(), m, kMasterKeyLength);
  (void)Free(*matrix);
  if (!Protect(*key, NoAccess).Ok()) {
    failure = "the key's memory cannot be protected";
    return {};
  }
  return std::move(*key);
}

}  // namespace

ProtectedBuffer FetchMasterKey() {
  std::string path, failure;
  ProtectedBuffer key = assembleMasterKey(path, failure);
  if (key.empty()) logFailureOnce(path, failure);
  return key;
}

errors::Error CheckMasterKey() {
  // Callers check before anything else, outside their own guards: a fault here is no key.
  const errors::Error fault{"Master key setting unusable", -1};
  return errors::RecoverWith("crypto.CheckMasterKey()", fault, []() -> errors::Error {
    std::string path, failure;
    if (!assembleMasterKey(path, failure).empty()) return errors::NoError;
    logFailureOnce(path, failure);
    return {"Master key setting unusable : " + path + " : " + failure, -1};
  });
}

}  // namespace qvutils::crypto
