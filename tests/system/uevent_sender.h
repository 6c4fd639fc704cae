// Builds uevent messages in the kernel and the libudev form and sends them to netlink multicast
// group 2 of the current network namespace, as udev would; root may forge the sender's
// credentials. Shared by the uevent_send tool and the event source's tests.
#pragma once

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvtest {

using UEventProperties = std::vector<std::pair<std::string, std::string>>;

inline constexpr uint32_t kUdevGroup = 2;

// "ACTION@DEVPATH\0" then every property as NAME=VALUE\0, ACTION and DEVPATH included, as the
// kernel sends it. ACTION and DEVPATH are taken from props.
inline std::string KernelUEvent(const UEventProperties& props) {
  std::string action, devpath, items;
  for (const auto& [k, v] : props) {
    if (k == "ACTION") action = v;
    if (k == "DEVPATH") devpath = v;
    items += k + "=" + v;
    items += '\0';
  }
  std::string msg = action + "@" + devpath;
  msg += '\0';
  return msg + items;
}

// The 40-byte libudev header ("libudev\0", magic 0xfeedcafe in network order, then header size,
// properties offset and length in host order, zero filter fields) and the properties.
inline std::string LibudevUEvent(const UEventProperties& props) {
  std::string items;
  for (const auto& [k, v] : props) {
    items += k + "=" + v;
    items += '\0';
  }
  constexpr uint32_t kHeaderSize = 40;
  const uint32_t fields[8] = {
      htonl(0xFEEDCAFE), kHeaderSize, kHeaderSize, static_cast<uint32_t>(items.size()), 0, 0, 0, 0};
  std::string msg("libudev\0", 8);
  msg.append(reinterpret_cast<const char*>(fields), sizeof fields);
  return msg + items;
}

// Sends message to group 2; with creds, as that sender (root may claim any uid and gid; pid must
// be the caller's own). Returns the failure text, empty on success.
inline std::string SendUEvent(std::string_view message, const std::optional<ucred>& creds = std::nullopt) {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return std::string("netlink socket: ") + std::strerror(errno);

  sockaddr_nl dst{};
  dst.nl_family = AF_NETLINK;
  dst.nl_pid = 0;
  dst.nl_groups = kUdevGroup;
  iovec iov{const_cast<char*>(message.data()), message.size()};
  msghdr msg{};
  msg.msg_name = &dst;
  msg.msg_namelen = sizeof dst;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
  if (creds) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_CREDENTIALS;
    c->cmsg_len = CMSG_LEN(sizeof(ucred));
    std::memcpy(CMSG_DATA(c), &*creds, sizeof(ucred));
  }
  const ssize_t sent = sendmsg(fd, &msg, 0);
  const int err = errno;
  close(fd);
  if (sent < 0) return std::string("sendmsg: ") + std::strerror(err);
  if (static_cast<size_t>(sent) != message.size())
    return "short send: " + std::to_string(sent) + " of " + std::to_string(message.size()) + " bytes";
  return {};
}

}  // namespace qvtest
