// One HTTP exchange on libcurl's multi interface, streamed: Start returns once the status and
// headers arrived, and the body is pulled through Read in pieces. The write callback pauses the
// transfer while the bounded buffer is full, so a body is never held whole in memory. Close may
// be called from another thread (the stall watchdog): it flags the transfer and wakes the poll.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qvutils/http/internal/handles.h"

namespace qvutils::http {

class Transfer {
 public:
  // The body bytes held before the transfer is paused.
  static constexpr size_t kHighWater = 256 * 1024;

  Transfer();
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // The easy handle to set options on before Start (its callbacks are already installed).
  [[nodiscard]] CURL* Easy() const { return m_easy.get(); }
  // The request header list; it must outlive the exchange, so the transfer keeps it.
  void SetHeaders(CurlHeaders headers) { m_headers = std::move(headers); }
  // Whether curl follows redirects (the header scan must then wait for the final answer).
  void SetFollowRedirects(bool follow) { m_follow = follow; }

  // Runs the exchange until the final status and headers arrived or it failed. True: a response.
  [[nodiscard]] bool Start();
  // Up to n body bytes: the count, 0 at the end of the body, -1 on a failure (ErrorText says why).
  [[nodiscard]] int64_t Read(char* out, size_t n);
  // Ends the exchange; any thread. Later reads fail.
  void Close();
  // Close, and on the thread that runs the exchange also let go of its connection at once; the
  // status and headers stay readable.
  void Finish();
  [[nodiscard]] bool Closed() const { return m_closed.load(); }

  // The transport's failure: curl's result and its message.
  [[nodiscard]] CURLcode Result() const { return m_result; }
  [[nodiscard]] std::string ErrorText() const;

  // The final response.
  [[nodiscard]] long StatusCode() const { return m_status; }
  [[nodiscard]] const std::string& StatusText() const { return m_statusText; }  // "200 OK"
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& Headers() const { return m_responseHeaders; }
  // Every value of a header, matched without regard to case.
  [[nodiscard]] std::vector<std::string> HeaderValues(std::string_view name) const;
  [[nodiscard]] std::string FirstHeader(std::string_view name) const;

 private:
  static size_t onHeader(char* data, size_t size, size_t count, void* self);
  static size_t onBody(char* data, size_t size, size_t count, void* self);
  // One round of transfer work; false once the exchange is over.
  bool pump();
  void resume();
  size_t buffered() const { return m_buffer.size() - m_offset; }

  // Everything below is used by the thread that runs the exchange, except m_closed (any thread)
  // and m_multi, which Close only wakes (curl_multi_wakeup is thread-safe).
  CurlMulti m_multi;
  CurlEasy m_easy;
  CurlHeaders m_headers;
  bool m_added = false;
  bool m_follow = false;
  bool m_headersDone = false;
  bool m_done = false;
  bool m_paused = false;
  CURLcode m_result = CURLE_OK;
  std::string m_closeReason;
  char m_errorBuffer[CURL_ERROR_SIZE] = {};
  std::string m_buffer;
  size_t m_offset = 0;
  long m_status = 0;
  std::string m_statusText;
  std::vector<std::pair<std::string, std::string>> m_responseHeaders;
  std::atomic<bool> m_closed{false};
};

}  // namespace qvutils::http
