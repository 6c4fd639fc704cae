/*
 * Runs one HTTP exchange on a curl easy handle driven by a multi handle, so the caller pulls the
 * body at its own pace. Start attaches the handle and pumps until the final response's headers are
 * in; Read then empties m_buffer and pumps for more. The curl callbacks fill the headers and the
 * buffer during those calls, and a full buffer pauses the transfer until Read has drained it.
 * Close merely raises a flag and wakes the poll, while Finish detaches the handle and drops what
 * is buffered.
 */
#include "qvutils/http/internal/transfer.h"

#include <strings.h>
#include <algorithm>
#include <cstring>

namespace qvutils::http {

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool sameName(std::string_view a, std::string_view b) {
  // Sizes are compared first because strncasecmp gets a.size() as its limit for both views.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

Transfer::Transfer() : m_multi(MakeCurlMulti()), m_easy(MakeCurlEasy()) {
  if (!m_easy) return;
  // curl keeps these raw pointers, so the object must stay at one address while the handle lives.
  curl_easy_setopt(m_easy.get(), CURLOPT_ERRORBUFFER, m_errorBuffer);
  curl_easy_setopt(m_easy.get(), CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(m_easy.get(), CURLOPT_HEADERDATA, this);
  curl_easy_setopt(m_easy.get(), CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  curl_easy_setopt(m_easy.get(), CURLOPT_WRITEDATA, this);
  curl_easy_setopt(m_easy.get(), CURLOPT_NOSIGNAL, 1L);
}

Transfer::~Transfer() {
  // libcurl wants an easy handle detached before it is freed, and the multi handle freed last.
  if (m_added) curl_multi_remove_handle(m_multi.get(), m_easy.get());
  m_easy.reset();
  m_multi.reset();
}

size_t Transfer::onHeader(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const size_t n = size * count;
  std::string_view line = trimmed(std::string_view(data, n));
  if (line.substr(0, 5) == "HTTP/") {
    // A new response (an interim one, a redirect, the final one): start its headers afresh.
    t->m_responseHeaders.clear();
    t->m_status = 0;
    t->m_statusText.clear();
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      // "HTTP/1.1 404 Not Found" leaves "404 Not Found" as text; strtol stops at the blank and
      // gives 404.
      t->m_statusText = std::string(trimmed(line.substr(sp + 1)));
      t->m_status = std::strtol(t->m_statusText.c_str(), nullptr, 10);
    }
  } else if (line.empty()) {
    // A blank line ends a header block. After a 1xx, or a redirect that is being followed, another
    // response comes, so the wait goes on; a 304 without Location is final.
    if (t->m_status >= 200) {
      const bool redirected = t->m_follow && t->m_status / 100 == 3 && !t->FirstHeader("Location").empty();
      if (!redirected) t->m_headersDone = true;
    }
  } else {
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      t->m_responseHeaders.emplace_back(std::string(trimmed(line.substr(0, colon))),
                                        std::string(trimmed(line.substr(colon + 1))));
    }
  }
  return n;
}

size_t Transfer::onBody(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  if (t->m_closed.load()) return 0;  // aborts the exchange
  // Tested before appending, so the buffer can pass kHighWater by up to one chunk. Nothing of a
  // refused chunk may be stored, or its bytes would appear twice.
  if (t->buffered() >= kHighWater) {
    t->m_paused = true;
    return CURL_WRITEFUNC_PAUSE;  // curl hands the same bytes again after the resume
  }
  // Read bytes are dropped once they make up half the buffer: of 100 bytes, an offset of 40 waits
  // and 50 erases. This avoids shifting the rest on every chunk.
  if (t->m_offset > 0 && t->m_offset >= t->m_buffer.size() / 2) {
    t->m_buffer.erase(0, t->m_offset);
    t->m_offset = 0;
  }
  t->m_buffer.append(data, size * count);
  t->m_headersDone = true;
  return size * count;
}

bool Transfer::pump() {
  if (m_done) return false;
  int running = 0;
  const CURLMcode mc = curl_multi_perform(m_multi.get(), &running);
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(m_multi.get(), &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == m_easy.get()) {
      m_done = true;
      m_result = msg->data.result;
    }
  }
  // A failure of the multi handle itself brings no done message; without a result set here, Read
  // would keep pumping.
  if (mc != CURLM_OK && !m_done) {
    m_done = true;
    m_result = CURLE_FAILED_INIT;
    std::snprintf(m_errorBuffer, sizeof m_errorBuffer, "%s", curl_multi_strerror(mc));
  }
  if (m_done) return false;
  // No waiting while there are bytes to hand out, or while paused, when only resume gets the body
  // moving again.
  if (buffered() > 0 || m_paused || m_closed.load()) return true;
  if (running == 0) return true;  // the done message comes with the next round
  // Waits at most 1000 ms; the wakeup in Close cuts it short.
  curl_multi_poll(m_multi.get(), nullptr, 0, 1000, nullptr);
  return true;
}

bool Transfer::Start() {
  if (!m_easy || !m_multi) {
    m_done = true;
    m_result = CURLE_FAILED_INIT;
    return false;
  }
  if (curl_multi_add_handle(m_multi.get(), m_easy.get()) != CURLM_OK) {
    m_done = true;
    m_result = CURLE_FAILED_INIT;
    return false;
  }
  m_added = true;
  while (!m_headersDone && !m_closed.load() && pump()) {
  }
  if (m_closed.load()) return false;
  if (m_headersDone) return true;
  // Over without a body: a response arrived when curl saw a status and finished cleanly.
  return m_result == CURLE_OK && m_status > 0;
}

void Transfer::resume() {
  // Cleared before the call, since curl may deliver held-back data from inside curl_easy_pause and
  // onBody may set the flag again.
  m_paused = false;
  curl_easy_pause(m_easy.get(), CURLPAUSE_CONT);
}

// Gives the number of bytes copied, 0 at a clean end and -1 on failure or after Close.
int64_t Transfer::Read(char* out, size_t n) {
  if (n == 0) return 0;
  while (true) {
    if (m_closed.load()) {
      m_closeReason = "http: read on closed response body";
      return -1;
    }
    if (buffered() > 0) {
      const size_t k = std::min(n, buffered());
      std::memcpy(out, m_buffer.data() + m_offset, k);
      m_offset += k;
      if (m_offset == m_buffer.size()) {
        m_buffer.clear();
        m_offset = 0;
      }
      // Resuming only below half the mark keeps the transfer from flipping between paused and
      // running on small reads.
      if (m_paused && buffered() < kHighWater / 2) resume();
      return static_cast<int64_t>(k);
    }
    if (m_paused) {
      resume();
      continue;
    }
    // Checked after the buffer, so bytes received before a failure are still handed out first.
    if (m_done) return m_result == CURLE_OK ? 0 : -1;
    if (!m_added) return -1;
    pump();
  }
}

void Transfer::Close() {
  // Touches just the atomic flag and curl_multi_wakeup, which libcurl allows from another thread
  // while a poll is waiting.
  if (m_closed.exchange(true)) return;
  if (m_multi) curl_multi_wakeup(m_multi.get());
}

void Transfer::Finish() {
  Close();
  if (m_added) {
    curl_multi_remove_handle(m_multi.get(), m_easy.get());
    // Keeps the destructor from detaching the handle a second time.
    m_added = false;
  }
  m_buffer.clear();
  m_offset = 0;
}

std::string Transfer::ErrorText() const {
  // The most specific text wins: the close reason set by Read, then curl's detailed message, then
  // the generic one for the result code.
  if (!m_closeReason.empty()) return m_closeReason;
  if (m_errorBuffer[0] != '\0') return m_errorBuffer;
  return curl_easy_strerror(m_result);
}

std::vector<std::string> Transfer::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : m_responseHeaders) {
    if (sameName(key, name)) out.push_back(value);
  }
  return out;
}

// An absent header and one with an empty value both give an empty string.
std::string Transfer::FirstHeader(std::string_view name) const {
  for (const auto& [key, value] : m_responseHeaders) {
    if (sameName(key, name)) return value;
  }
  return {};
}

}  // namespace qvutils::http
