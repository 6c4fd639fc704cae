#include "usb/agent/uevent_source.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "usb/agent/uevent.h"

namespace qvusbagent {
namespace {

SourceItem failure(std::string text) { return SourceItem(std::in_place_type<std::string>, std::move(text)); }

std::string errnoText(int err) { return std::strerror(err); }

// Why a received message must not be handled, decided before any of its bytes are read; nothing
// when it may be. The daemon acts as root on what it receives, so only the kernel (port 0) and
// root senders (udev) are believed.
std::optional<std::string> untrusted(msghdr& msg, const sockaddr_nl& from, size_t length) {
  if (msg.msg_flags & MSG_TRUNC)
    return "Dropped uevent, err: message of " + std::to_string(length) + " bytes is larger than the " +
           std::to_string(kMaxUEventSize) + "-byte buffer";
  if (msg.msg_namelen < sizeof from || from.nl_family != AF_NETLINK)
    return std::string("Dropped uevent, err: sender address is not netlink");
  if (from.nl_pid == 0) return std::nullopt;

  std::optional<ucred> cred;
  if (!(msg.msg_flags & MSG_CTRUNC)) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
          c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
        cred.emplace();
        std::memcpy(&*cred, CMSG_DATA(c), sizeof(ucred));
      }
    }
  }
  if (!cred)
    return "Dropped uevent, err: no sender credentials (netlink port " + std::to_string(from.nl_pid) + ")";
  if (cred->uid != 0)
    return "Dropped uevent, err: sender uid " + std::to_string(cred->uid) + " (pid " + std::to_string(cred->pid) +
           ") is not root";
  return std::nullopt;
}

}  // namespace

UEventSource::~UEventSource() { Close(); }

std::optional<std::string> UEventSource::Open(int receiveBufferBytes) {
  std::lock_guard lock(m_mutex);
  if (m_socket >= 0) return std::nullopt;

  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return "netlink socket: " + errnoText(errno);

  // Credentials come with every message, so the reader can tell root senders from others.
  const int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    const int err = errno;
    close(fd);
    return "netlink SO_PASSCRED: " + errnoText(err);
  }
  // The forced size needs CAP_NET_ADMIN; otherwise take what rmem_max allows. A small buffer
  // only means earlier overruns (reported as lost events), so neither failure is fatal.
  const int size = receiveBufferBytes;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);

  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_pid = 0;  // let the kernel pick our port
  addr.nl_groups = kUdevMulticastGroup;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    close(fd);
    return "netlink bind to group " + std::to_string(kUdevMulticastGroup) + ": " + errnoText(err);
  }
  m_socket = fd;
  return std::nullopt;
}

std::optional<std::string> UEventSource::Monitor(Channel<SourceItem>& sink, const CompiledMatcher& matcher) {
  std::lock_guard lock(m_mutex);
  if (m_reader.joinable()) return std::string("the uevent reader is already running");
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return "eventfd: " + errnoText(errno);
  m_wake = wake;
  m_reader = std::thread(&UEventSource::read, std::ref(sink), std::cref(matcher), m_socket, wake);
  return std::nullopt;
}

void UEventSource::Quit() {
  std::thread reader;
  int wake = -1;
  {
    std::lock_guard lock(m_mutex);
    if (!m_reader.joinable()) return;
    reader = std::move(m_reader);
    wake = m_wake;
    m_wake = -1;
  }
  const uint64_t one = 1;
  // An eventfd write of 1 cannot fail short of overflow; the reader's poll sees it readable.
  (void)!write(wake, &one, sizeof one);
  reader.join();
  close(wake);
}

void UEventSource::Close() {
  Quit();
  std::lock_guard lock(m_mutex);
  if (m_socket >= 0) close(m_socket);
  m_socket = -1;
}

void UEventSource::read(Channel<SourceItem>& sink, const CompiledMatcher& matcher, int sock, int wake) {
  if (sock < 0) {
    sink.Send(failure("Unable to read uevent, err: the netlink socket is not open"));
    return;
  }
  // One fixed buffer for the task's life; larger messages arrive cut (MSG_TRUNC) and are dropped.
  const auto buffer = std::make_unique<char[]>(kMaxUEventSize);
  UEventView view;
  view.properties.items.reserve(64);

  pollfd fds[2] = {{wake, POLLIN, 0}, {sock, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      const int err = errno;
      if (err == EINTR) {
        if (!sink.Send(failure("Interrupted uevent wait, err: " + errnoText(err)))) return;
        continue;
      }
      sink.Send(failure("Unable to check available uevent, err: " + errnoText(err)));
      return;
    }
    if (fds[0].revents != 0) return;  // Quit
    if (fds[1].revents & POLLNVAL) {
      sink.Send(failure("Unable to check available uevent, err: the netlink socket is closed"));
      return;
    }
    if ((fds[1].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;

    sockaddr_nl from{};
    iovec iov{buffer.get(), kMaxUEventSize};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // MSG_TRUNC makes netlink return the message's real length, for the report of a cut one.
    const ssize_t got = recvmsg(sock, &msg, MSG_DONTWAIT | MSG_TRUNC);
    if (got < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) continue;
      if (err == ENOBUFS || err == EINTR) {
        const char* what = err == ENOBUFS ? "Lost uevents (receive buffer overrun), err: "
                                          : "Interrupted uevent read, err: ";
        if (!sink.Send(failure(what + errnoText(err)))) return;
        continue;
      }
      sink.Send(failure("Unable to read uevent, err: " + errnoText(err)));
      return;
    }

    if (auto why = untrusted(msg, from, static_cast<size_t>(got))) {
      if (!sink.Send(failure(std::move(*why)))) return;
      continue;
    }
    if (auto err = ParseUEvent(std::string_view(buffer.get(), static_cast<size_t>(got)), view)) {
      if (!sink.Send(failure("Unable to parse uevent, err: " + *err))) return;
      continue;
    }
    if (!matcher.Match(view.action, view.properties)) continue;
    if (!sink.Send(SourceItem(std::in_place_type<UEvent>, UEvent::From(view)))) return;
  }
}

}  // namespace qvusbagent
