// The demo's account of its run, kept apart from the checks: one line per verified step with its
// figures, the expectation and the observation of a step that failed, tails of the programs'
// logs, and a closing summary. Everything goes to standard output, flushed line by line, so a
// CI log shows how far the run got even when it is killed.
#pragma once

#include <chrono>
#include <string>

namespace qvdemo {

class Account {
 public:
  // A step that held: "[ ok ] what".
  void Ok(const std::string& what);
  // Context that is not a check of its own (what is being done while a longer wait runs).
  void Note(const std::string& what);
  // A step that did not hold.
  void Failed(const std::string& step, const std::string& expected, const std::string& seen);
  // The last lines of a log, NUL bytes (which the daemon's raw uevents hold) shown as blanks.
  void Tail(const std::string& name, std::string text, size_t lines = 20);
  // The closing line, with the run's wall time.
  void Summary(bool passed, std::chrono::steady_clock::duration wall, const std::string& detail);

  [[nodiscard]] int Passed() const { return m_passed; }

 private:
  int m_passed = 0;
};

// Seconds with two decimals, for the figures in the account.
[[nodiscard]] std::string Seconds(std::chrono::steady_clock::duration d);

}  // namespace qvdemo
