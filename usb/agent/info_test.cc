#include "usb/agent/info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "usb/agent/test_support.h"

namespace qvusbagent {
namespace {

class PresentDevices : public testing::AgentLogTest {
 protected:
  // A device directory with its uevent file and, optionally, its subsystem link.
  void addDevice(const std::string& rel, const std::string& uevent, const std::string& subsystem = "") {
    const std::string dir = m_dir + "/sys/" + rel;
    std::filesystem::create_directories(dir);
    write(dir + "/uevent", uevent);
    if (!subsystem.empty()) {
      std::filesystem::create_directories(m_dir + "/bus/" + subsystem);
      ASSERT_EQ(symlink((m_dir + "/bus/" + subsystem).c_str(), (dir + "/subsystem").c_str()), 0);
    }
  }
  std::vector<PresentItem> walk(const CompiledMatcher* matcher) {
    Channel<PresentItem> sink;
    std::atomic<bool> quit{false};
    std::thread walker([&] { WalkPresentDevices(m_dir + "/sys", matcher, sink, quit); });
    std::vector<PresentItem> items;
    while (auto item = sink.Receive()) items.push_back(std::move(*item));
    walker.join();
    return items;
  }
};

TEST_F(PresentDevices, WalkReadsUeventsAddsTheSubsystemAndFiltersByEnvironment) {
  addDevice("pci0000:00/usb1/1-1", "MAJOR=189\nDEVTYPE=usb_device\nPRODUCT=781/5567/100\nbroken line\nAFTER=ignored\n",
            "usb");
  addDevice("pci0000:00/usb1/1-1/1-1:1.0", "DEVTYPE=usb_interface\nINTERFACE=8/6/80\n", "usb");
  addDevice("virtual/mem/null", "MAJOR=1\nMINOR=3\nDEVNAME=null\n", "mem");
  // A link back up the tree must not make the walk loop.
  ASSERT_EQ(symlink((m_dir + "/sys").c_str(), (m_dir + "/sys/virtual/mem/null/loop").c_str()), 0);

  auto all = walk(nullptr);
  ASSERT_EQ(all.size(), 3u);

  RuleSet rules;
  ASSERT_FALSE(DecodeRuleSet(R"({"rules": [{"env": {"SUBSYSTEM": "^usb$", "DEVTYPE": "device"}}]})", rules));
  auto compiled = Compile(rules);
  ASSERT_TRUE(compiled.matcher);
  auto usb = walk(&*compiled.matcher);
  ASSERT_EQ(usb.size(), 1u);
  const auto& d = std::get<PresentDevice>(usb[0]);
  EXPECT_EQ(d.directory, m_dir + "/sys/pci0000:00/usb1/1-1");
  const std::map<std::string, std::string> expected = {
      {"MAJOR", "189"}, {"DEVTYPE", "usb_device"}, {"PRODUCT", "781/5567/100"}, {"SUBSYSTEM", "usb"}};
  EXPECT_EQ(d.properties, expected) << "reading stops at the first line without =";
}

TEST_F(PresentDevices, MissingRootIsReportedAndTheQueueCloses) {
  std::filesystem::remove_all(m_dir + "/sys");
  auto items = walk(nullptr);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_NE(std::get<std::string>(items[0]).find("Unable to walk"), std::string::npos);
}

}  // namespace
}  // namespace qvusbagent
