// Test fixture of the daemon's unit tests: a temporary agent directory with the agent log
// started in it, and a fake USB device tree.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "qvutils/logger/logger.h"
#include "usb/agent/state.h"

namespace qvusbagent::testing {

class AgentLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/qvagenttestXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    m_dir = dir;
    std::filesystem::create_directories(m_dir + "/logs");
    std::filesystem::create_directories(m_dir + "/devices");
    State().log = qvutils::logger::StartLoggingToFile("qvagentusb", m_dir, false, "");
  }
  void TearDown() override {
    qvutils::logger::EndLoggingToFile("qvagentusb");
    State().log.reset();
    std::filesystem::remove_all(m_dir);
  }
  std::string Devices() const { return m_dir + "/devices/"; }
  // A device entry with its ids and "authorized" file (interfaces have neither).
  void AddDevice(const std::string& name, const std::string& vendor, const std::string& product,
                 const std::string& authorized = "1\n") {
    std::filesystem::create_directories(Devices() + name);
    write(Devices() + name + "/idVendor", vendor + "\n");
    write(Devices() + name + "/idProduct", product + "\n");
    write(Devices() + name + "/authorized", authorized);
  }
  void AddInterface(const std::string& name) { std::filesystem::create_directories(Devices() + name); }
  std::string Authorized(const std::string& name) const { return read(Devices() + name + "/authorized"); }
  std::string LogText() const { return read(m_dir + "/logs/qvagentusb0.log"); }

  // How often what occurs in text.
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
  }
  static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string m_dir;
};

}  // namespace qvusbagent::testing
