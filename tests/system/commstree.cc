// The agent tree of the tests against the management server; see commstree.h.
#include "tests/system/commstree.h"

#include <cstdint>
#include <sstream>

#include "qvutils/store/json.h"
#include "tests/system/agenttree.h"

namespace qvtest {

// Prepares the files an agent needs to talk to a management server and turns the text it leaves
// behind into values that tests can compare. PrepareCommsTree comes first, as it creates the
// directories; CommsServerInfo and CommsSystemDetails build default settings in memory, which the
// Write functions then store as JSON. ParseFields reads the program's "name: value" output, and
// AgentLogFile fetches a log whose fixed-width lines AccessLines can split.
Fields ParseFields(const std::string& out) {
  Fields fields;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(": ");
    if (colon == std::string::npos) {
      // "name: " with an empty value loses its blank to nothing, so take "name:" too.
      if (!line.empty() && line.back() == ':') fields[line.substr(0, line.size() - 1)] = "";
      continue;
    }
    // Splits at the first ": " only, so "result: a: b" gives "a: b" for "result"; a repeated name
    // keeps its last value.
    fields[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return fields;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  // Resumes after the whole match, so overlapping matches count once: "aa" is found once in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

std::string Base64(const std::string& text) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < text.size(); i += 3) {
    // Packs up to three bytes into 24 bits and emits four 6-bit digits, with "=" for missing
    // bytes: "M" (0x4D) gives 19 and 16, hence "TQ==". The unsigned casts keep bytes from 0x80 up
    // from sign-extending into the other bits.
    uint32_t n = static_cast<unsigned char>(text[i]) << 16;
    if (i + 1 < text.size()) n |= static_cast<unsigned char>(text[i + 1]) << 8;
    if (i + 2 < text.size()) n |= static_cast<unsigned char>(text[i + 2]);
    out += digits[(n >> 18) & 63];
    out += digits[(n >> 12) & 63];
    out += i + 1 < text.size() ? digits[(n >> 6) & 63] : '=';
    out += i + 2 < text.size() ? digits[n & 63] : '=';
  }
  return out;
}

std::string PrepareCommsTree(Sandbox& sb, const std::string& program) {
  OverlayAgentPaths(sb);
  MakeAgentDirectory(sb, kDir);
  WriteAgentSettings(sb, qvutils::kAgentSettingsFile, kDir);
  InstallMasterKeyTable(sb, kDir);
  sb.WriteFile("/etc/hosts", kHosts);
  const std::string link = sb.Scratch() + "/qvusbreport";
  sb.Symlink(program, link);
  return link;
}

ad::ServerInfo CommsServerInfo(const std::string& securePort, const std::string& value1, const std::string& value2) {
  ad::ServerInfo info;
  info.M_qvServerProtocol = "https";
  // The caller's port goes only into M_qvServerSecurePort; the other three port fields get
  // kClosedPort.
  info.M_qvServerPort = kClosedPort;
  info.M_qvServerSecurePort = securePort;
  info.M_dsServerProtocol = "https";
  info.M_dsPort = kClosedPort;
  info.M_dsSecurePort = kClosedPort;
  info.M_qvCustomerId = "4711";
  info.M_qvInstallTime = kInstallTime;
  info.M_dsEnabled = "no";
  info.M_resumeDownload = "1";
  info.M_scValue = "1";
  info.M_connectionReceiveTimeout = "10";
  SetSlots(info, {"", "127.0.0.2", "qvserver-a.test", "qvserver-flat.test", "qvserver.test"});
  info.M_value1 = value1;
  info.M_value2 = value2;
  return info;
}

// Slots are matched to the address fields by position. A list that is too short makes at() throw
// after the earlier fields were already set; extra entries are ignored.
void SetSlots(ad::ServerInfo& info, const std::vector<std::string>& slots) {
  for (size_t i = 0; i < ad::ServerAddressFields.size(); ++i) info.*ad::ServerAddressFields[i] = slots.at(i);
}

void SetDsSlots(ad::ServerInfo& info, const std::vector<std::string>& slots) {
  for (size_t i = 0; i < ad::DSAddressFields.size(); ++i) info.*ad::DSAddressFields[i] = slots.at(i);
}

ad::SystemDetails CommsSystemDetails() {
  ad::SystemDetails details;
  details.M_localMachineName = "qv test host";
  details.M_uniqueValue = "uv-8c1e";
  return details;
}

void WriteServerInfo(Sandbox& sb, const ad::ServerInfo& info) {
  const std::string text = qvutils::JsonMarshalIndent(info, "", "\t");
  sb.WriteFile(kConf + "ServerInfo.json", text, 0600);
  sb.WriteFile(kConf + "DupServerInfo.json", text, 0600);
}

void WriteSystemDetails(Sandbox& sb, const ad::SystemDetails& details) {
  sb.WriteFile(kConf + "SystemDetails.json", qvutils::JsonMarshalIndent(details, "", "\t"), 0600);
}

std::string AgentLogFile(Sandbox& sb, const std::string& prefix) {
  // ls sorts by name, so with several matching logs the first in that order is returned. Lock
  // files share the prefix and are skipped.
  for (const std::string& name : Lines(sb.Run({"/bin/ls", kDir + "/logs/"}).out))
    if (name.rfind(prefix, 0) == 0 && name.find(".lock") == std::string::npos)
      return sb.ReadFile(kDir + "/logs/" + name);
  return "";
}

std::vector<AccessLine> AccessLines(const std::string& log, const std::string& requestPrefix) {
  // DATE TIME PROCESS SERVER_NAME PORT PROTOCOL PROXY DS IF_MODIFIED_SINCE REQUEST_URI STATUS
  // CONTENT_TYPE SIZE LATENCY, then the remarks.
  static const size_t widths[] = {12, 10, 24, 29, 7, 11, 10, 10, 20, 195, 33, 20, 23, 17};
  std::vector<AccessLine> out;
  for (const std::string& line : Lines(log)) {
    std::vector<std::string> cols;
    size_t at = 0;
    for (size_t w : widths) {
      // Lines may end before the last column; the check keeps substr from throwing and yields an
      // empty column instead.
      std::string col = at < line.size() ? line.substr(at, w) : "";
      // For an all-blank column find_last_not_of returns npos, and adding 1 wraps to 0, so the
      // whole text is erased.
      col.erase(col.find_last_not_of(' ') + 1);
      cols.push_back(col);
      // The extra 1 skips the blank between columns: they start at 0, 13, 24 and so on, and the
      // remarks at 435.
      at += w + 1;
    }
    // Column 9 is REQUEST_URI; an empty prefix keeps every line.
    if (cols[9].rfind(requestPrefix, 0) != 0) continue;
    out.push_back({cols[3], cols[4], cols[9], cols[10], cols[12], at < line.size() ? line.substr(at) : ""});
  }
  return out;
}

}  // namespace qvtest
