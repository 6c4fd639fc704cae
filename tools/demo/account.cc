// The demo's printed account; see account.h.
#include "tools/demo/account.h"

#include <cstdio>
#include <vector>

#include "tests/system/commstree.h"

namespace qvdemo {

namespace {

void line(const std::string& text) {
  // fputs stops at the first NUL, so text holding one would be cut short here.
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

void Account::Ok(const std::string& what) {
  // The count Summary prints; notes and failures leave it alone.
  ++m_passed;
  line("[ ok ] " + what);
}

void Account::Note(const std::string& what) { line("       " + what); }

void Account::Failed(const std::string& step, const std::string& expected, const std::string& seen) {
  line("[FAIL] " + step);
  line("       expected: " + expected);
  line("       seen:     " + seen);
}

void Account::Tail(const std::string& name, std::string text, size_t lines) {
  // text is a by-value copy, so the caller's log stays as it was.
  for (char& c : text)
    if (c == '\0') c = ' ';
  const std::vector<std::string> all = qvtest::Lines(text);
  line("------ " + name + (all.empty() ? " (empty or missing)" : ", last lines:"));
  // The comparison guards the unsigned subtraction: 50 lines with a limit of 20 start at index 30,
  // while 5 lines start at 0 instead of wrapping.
  for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) line("  " + all[i]);
}

void Account::Summary(bool passed, std::chrono::steady_clock::duration wall, const std::string& detail) {
  line("");
  line(std::string(passed ? "PASSED" : "FAILED") + ": " + std::to_string(m_passed) + " steps verified in " +
       Seconds(wall) + " s" + (detail.empty() ? "" : "; " + detail));
}

std::string Seconds(std::chrono::steady_clock::duration d) {
  char text[32];
  // Converting to double keeps the fraction: 1234 ms prints as "1.23".
  std::snprintf(text, sizeof text, "%.2f", std::chrono::duration<double>(d).count());
  return text;
}

}  // namespace qvdemo
