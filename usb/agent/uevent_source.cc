#include "usb/agent/uevent_source.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "usb/agent/uevent.h"

namespace qvusbagent {
namespace {

using qvutils::errors::Error;
using qvutils::errors::NoError;

Error failure(std::string text) { return Error{std::move(text), -1}; }

std::string errnoText(int err) { return std::strerror(err); }

// Why a received message must not be handled, decided before any of its bytes are read; NoError
// when it may be. The daemon acts as root on what it receives, so only the kernel (port 0) and
// root senders (udev) are believed.
Error untrusted(msghdr& msg, const sockaddr_nl& from, size_t length) {
  if (msg.msg_flags & MSG_TRUNC)
    return failure("Dropped uevent, err: message of " + std::to_string(length) + " bytes is larger than the " +
                   std::to_string(kMaxUEventSize) + "-byte buffer");
  if (msg.msg_namelen < sizeof from || from.nl_family != AF_NETLINK)
    return failure("Dropped uevent, err: sender address is not netlink");
  if (from.nl_pid == 0) return NoError;

  std::optional<ucred> cred;
  if (!(msg.msg_flags & MSG_CTRUNC)) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
        cred.emplace();
        std::memcpy(&*cred, CMSG_DATA(c), sizeof(ucred));
      }
    }
  }
  if (!cred)
    return failure("Dropped uevent, err: no sender credentials (netlink port " + std::to_string(from.nl_pid) + ")");
  if (cred->uid != 0)
    return failure("Dropped uevent, err: sender uid " + std::to_string(cred->uid) + " (pid " +
                   std::to_string(cred->pid) + ") is not root");
  return NoError;
}

}  // namespace

UEventSource::~UEventSource() { Close(); }

Error UEventSource::Open(int receiveBufferBytes) {
  std::lock_guard lock(m_mutex);
  if (m_socket.Ok()) return NoError;

  qvutils::FileDescriptor sock(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT));
  if (!sock.Ok()) return failure("netlink socket: " + errnoText(errno));
  const int fd = sock.Get();

  // Credentials come with every message, so the reader can tell root senders from others.
  const int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    return failure("netlink SO_PASSCRED: " + errnoText(errno));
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
    return failure("netlink bind to group " + std::to_string(kUdevMulticastGroup) + ": " + errnoText(errno));
  }
  m_socket = std::move(sock);
  return NoError;
}

Error UEventSource::Monitor(Channel<SourceItem>& sink, const CompiledMatcher& matcher) {
  std::lock_guard lock(m_mutex);
  if (m_reader.joinable()) return failure("the uevent reader is already running");
  qvutils::FileDescriptor wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.Ok()) return failure("eventfd: " + errnoText(errno));
  m_reader = std::thread(&UEventSource::read, std::ref(sink), std::cref(matcher), m_socket.Get(), wake.Get());
  m_wake = std::move(wake);
  return NoError;
}

void UEventSource::Quit() {
  std::thread reader;
  // Closed once the reader, which polls it, has ended.
  qvutils::FileDescriptor wake;
  {
    std::lock_guard lock(m_mutex);
    if (!m_reader.joinable()) return;
    reader = std::move(m_reader);
    wake = std::move(m_wake);
  }
  const uint64_t one = 1;
  // An eventfd write of 1 cannot fail short of overflow; the reader's poll sees it readable.
  (void)!write(wake.Get(), &one, sizeof one);
  reader.join();
}

void UEventSource::Close() {
  Quit();
  std::lock_guard lock(m_mutex);
  m_socket = qvutils::FileDescriptor();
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
        const char* what =
            err == ENOBUFS ? "Lost uevents (receive buffer overrun), err: " : "Interrupted uevent read, err: ";
        if (!sink.Send(failure(what + errnoText(err)))) return;
        continue;
      }
      sink.Send(failure("Unable to read uevent, err: " + errnoText(err)));
      return;
    }

    if (Error why = untrusted(msg, from, static_cast<size_t>(got)); !why.Ok()) {
      if (!sink.Send(std::move(why))) return;
      continue;
    }
    if (Error err = ParseUEvent(std::string_view(buffer.get(), static_cast<size_t>(got)), view); !err.Ok()) {
      if (!sink.Send(failure("Unable to parse uevent, err: " + err.Message))) return;
      continue;
    }
    if (!matcher.Match(view.action, view.properties)) continue;
    if (!sink.Send(UEvent::From(view))) return;
  }
}

}  // namespace qvusbagent
