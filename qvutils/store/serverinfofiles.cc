/*
 * Keeps one current server record and one system details record for the process and moves them
 * between memory and their JSON files. The update reads a stored record, merges the changes of a
 * copy of the current one into it, and writes the result to the main file and then to the
 * duplicate. The current record is reached under its mutex, while file access and logging work on
 * copies outside the lock.
 */
#include "qvutils/store/serverinfofiles.h"

#include <string_view>

#include "qvutils/errors/errors.h"
#include "qvutils/logger/logger.h"
#include "qvutils/store/agentpaths.h"
#include "qvutils/store/json.h"

namespace qvutils {

using agentdetails::ServerInfo;
using agentdetails::SystemDetails;
using logger::CommonLogger;

namespace {

constexpr std::string_view kUpdatedJsonObjectBanner =
    "*********************    Updated Json Object    ************************";
constexpr std::string_view kSystemDetailsBanner =
    "***********************    System Details    ***************************";
constexpr std::string_view kBannerEnd = "************************************************************************";
// The log tests compare these lines literally; a miscounted star stops the build here.
static_assert(kUpdatedJsonObjectBanner.size() == 72 && kSystemDetailsBanner.size() == 72 && kBannerEnd.size() == 72 &&
              kBannerEnd.find_first_not_of('*') == std::string_view::npos);

}  // namespace

namespace detail {
// A function-local static is built on the first call, and C++ makes that safe when two threads
// call at once. The record and its mutex are created together.
CurrentServer& currentServer() {
  static CurrentServer current;
  return current;
}
}  // namespace detail

// The lambda returns by value, so the copy is complete before the lock guard in
// WithCurrentServerInfo lets go.
ServerInfo CurrentServerInfoCopy() {
  return WithCurrentServerInfo([](const ServerInfo& info) { return info; });
}

// The caller's copy is made before the lock is taken; under it there is only a move.
void SetCurrentServerInfo(ServerInfo info) {
  WithCurrentServerInfo([&](ServerInfo& current) { current = std::move(info); });
}

// Unlike the current server information, this record has no mutex: whoever fills it must not
// overlap with its readers.
SystemDetails& SystemDetailsRecord() {
  static SystemDetails details;
  return details;
}

void UpdateServerInfoFileIfNeeded() {
  errors::Recover("CommonDataCollector.UpdateServerInfoFileIfNeeded()", [] {
    CommonLogger().Println("Entered UpdateServerInfoFileIfNeeded");
    // A record that was not read must not become the base of both files: every member that no
    // group compares would be lost. The duplicate exists for this.
    ServerInfo stored;
    errors::Error read = ReadJsonFileNoPrint(Paths().ServerInfoFile, stored);
    if (!read.Ok()) {
      // A failed read can leave some members filled, so the record is emptied before the duplicate
      // is read into it.
      stored = ServerInfo{};
      errors::Error dup = ReadJsonFileNoPrint(Paths().DupServerInfoFile, stored);
      if (!dup.Ok()) {
        CommonLogger().Println("Server Info files could not be read. Not updating them :", read.Message, ";",
                               dup.Message);
        // The return below ends the lambda early, so the exit line has to be logged here as well.
        CommonLogger().Println("Exited UpdateServerInfoFileIfNeeded");
        return;
      }
      CommonLogger().Println("Server Info file could not be read. Updating from :", Paths().DupServerInfoFile);
    }
    // Working on a copy keeps the comparison, its log lines and both file writes outside the lock.
    const ServerInfo current = CurrentServerInfoCopy();
    // A main file that could not be read is restored from the duplicate even when nothing changed.
    const bool changed = stored.UpdateServerDetailsIfChanged(current);
    if (changed || !read.Ok()) {
      CommonLogger().Println("New Server Details Updated");
      UpdateServerInfoJson(Paths().ServerInfoFile, stored);
      UpdateServerInfoJson(Paths().DupServerInfoFile, stored);
    } else {
      CommonLogger().Println("No valid change in Server Details. No need to update file");
    }
    CommonLogger().Println("Exited UpdateServerInfoFileIfNeeded");
  });
}

void UpdateServerInfoJson(const std::string& path, const ServerInfo& record) {
  errors::Recover("JsonEncoder.UpdateServerInfoJson()", [&] {
    CommonLogger().Println("Entered JsonEncoder.UpdateServerInfoJson(", path, ")");
    // The encoder logs its own lines, which therefore fall between the entry line above and the
    // exit line below.
    UpdateJsonFileNoPrint(path, record);
    CommonLogger().Println("Exiting JsonEncoder.UpdateServerInfoJson()");
    CommonLogger().Println(kUpdatedJsonObjectBanner);
    // M_value1, M_value2 and M_proxyPassword are declared secret: the dump shows their lengths.
    CommonLogger().Println(record);
    CommonLogger().Println(kBannerEnd);
  });
}

void InitializeSystemDetailsFromFile(SystemDetails& record) {
  errors::Recover("CommonDataCollector.InitializeSystemDetailsFromFile()", [&] {
    CommonLogger().Println("Entered qvutils.InitializeSystemDetailsFromFile()");
    CommonLogger().Println("Reading the Latest SystemDetails.json File");
    (void)ReadJsonFileNoPrint(Paths().SystemDetailsFile, record);
    CommonLogger().Println("Exiting qvutils.InitializeSystemDetailsFromFile()");
    CommonLogger().Println(kSystemDetailsBanner);
    // Logged after a failed read too; for a missing file it shows the record as the caller passed
    // it in.
    CommonLogger().Println(record);
    CommonLogger().Println(kBannerEnd);
  });
}

}  // namespace qvutils
