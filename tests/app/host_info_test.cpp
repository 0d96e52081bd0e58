/*
 * Tests the host-report code. Parsers read text in the /proc/cpuinfo, /proc/meminfo and
 * /proc/mounts formats, and a disk-usage probe reads a path. LogHostInfo reads all of these
 * sources and logs CPU, memory and disk sections. HostInfoSources lets each source path be
 * redirected into a temp folder, so that missing or broken sources can be shown to give
 * "unavailable" placeholders rather than failures.
 */
#include "app/host_info.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace thraxel::app {
namespace {

// Three processors on two physical ids: processors 0 and 2 share package 0, so grouping gives two
// packages, each with a core count of 16 taken from its "cpu cores" line.
constexpr const char* kTwoPackages = R"(processor	: 0
vendor_id	: GenuineIntel
cpu family	: 6
model name	: Intel(R) Xeon(R) Gold 6130 CPU @ 2.10GHz
physical id	: 0
cpu cores	: 16

processor	: 1
vendor_id	: GenuineIntel
cpu family	: 6
model name	: Intel(R) Xeon(R) Gold 6130 CPU @ 2.10GHz
physical id	: 1
cpu cores	: 16

processor	: 2
vendor_id	: GenuineIntel
cpu family	: 6
model name	: Intel(R) Xeon(R) Gold 6130 CPU @ 2.10GHz
physical id	: 0
cpu cores	: 16
)";

// An ARM host reports no vendor, family, package or core count.
constexpr const char* kArm = R"(processor	: 0
BogoMIPS	: 48.00
CPU implementer	: 0x41

processor	: 1
BogoMIPS	: 48.00
CPU implementer	: 0x41

Hardware	: BCM2835
)";

TEST(ParseCpuInfoTest, GroupsProcessorsByPackage) {
  auto packages = ParseCpuInfo(kTwoPackages);
  ASSERT_EQ(packages.size(), 2u);
  for (const auto& p : packages) {
    EXPECT_EQ(p.vendorID, "GenuineIntel");
    EXPECT_EQ(p.family, "6");
    EXPECT_EQ(p.modelName, "Intel(R) Xeon(R) Gold 6130 CPU @ 2.10GHz");
    EXPECT_EQ(p.cores, 16);
  }
}

TEST(ParseCpuInfoTest, MissingFieldsStayEmptyAndCoresAreCounted) {
  // With no physical id, every processor falls into one package, and its core count comes from
  // counting the two processor entries.
  auto packages = ParseCpuInfo(kArm);
  ASSERT_EQ(packages.size(), 1u);
  EXPECT_EQ(packages[0].vendorID, "");
  EXPECT_EQ(packages[0].cores, 2);
  EXPECT_TRUE(ParseCpuInfo("").empty());
  // Text with no processor entry gives no package at all.
  EXPECT_TRUE(ParseCpuInfo("garbage without colons\n\n\n").empty());
}

TEST(ParseMemInfoTest, FiguresInBytes) {
  // The kB figures are converted at 1024 bytes each, so 1000 kB is 1024000 bytes. The share in use
  // is (total - available) / total = (1000 - 250) / 1000 = 75%.
  auto m = ParseMemInfo("MemTotal:       1000 kB\nMemFree:         100 kB\nMemAvailable:    250 kB\n");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->total, 1024000u);
  EXPECT_EQ(m->free, 102400u);
  EXPECT_EQ(m->usedPercent, 75.0);
  // Without MemAvailable the free figure gives the share in use.
  m = ParseMemInfo("MemTotal: 1000 kB\nMemFree: 100 kB\n");
  ASSERT_TRUE(m.has_value());
  // Without MemAvailable, MemFree stands in: (1000 - 100) / 1000 = 90%.
  EXPECT_EQ(m->usedPercent, 90.0);
  EXPECT_FALSE(ParseMemInfo("").has_value());
  EXPECT_FALSE(ParseMemInfo("MemTotal: lots\nMemFree: 1 kB\n").has_value());
  // A zero total is rejected rather than divided by.
  EXPECT_FALSE(ParseMemInfo("MemTotal: 0 kB\nMemFree: 0 kB\n").has_value());
}

TEST(ParseMountPointsTest, DecodesEscapes) {
  // The mount point is the second field. The octal escapes \040 and \134 decode to a space and a
  // backslash, an escape that is not three octal digits is kept as written, and a line with a
  // single field is skipped.
  EXPECT_EQ(ParseMountPoints("proc /proc proc rw 0 0\n"
                             "/dev/sda1 /media/My\\040Disk ext4 rw 0 0\n"
                             "/dev/sda2 /back\\134slash ext4 rw 0 0\n"
                             "broken\n"
                             "/dev/sda3 /bad\\9escape ext4 rw 0 0\n"),
            (std::vector<std::string>{"/proc", "/media/My Disk", "/back\\slash", "/bad\\9escape"}));
}

TEST(ReadDiskUsageTest, RootAndMissingPath) {
  auto root = ReadDiskUsage("/");
  ASSERT_TRUE(root.ok()) << root.Message();
  EXPECT_GT(root->total, 0u);
  EXPECT_GE(root->usedPercent, 0.0);
  EXPECT_LE(root->usedPercent, 100.0);
  auto missing = ReadDiskUsage("/no/such/mount/point");
  ASSERT_FALSE(missing.ok());
  // The message is the system error text alone, without the path.
  EXPECT_EQ(missing.Message(), "No such file or directory");
}

TEST(LogHostInfoTest, ReportsThisHost) {
  testing::LogCapture log;
  LogHostInfo();
  auto lines = log.Lines();
  ASSERT_FALSE(lines.empty());
  // The report opens with an empty line. The memory section appears exactly once, while the CPU
  // and disk section headers may appear more than once.
  EXPECT_EQ(lines[0], "");
  EXPECT_GE(log.Count("-----------------------CPU Info------------------------"), 1u);
  EXPECT_EQ(log.Count("---------------------Memory Info-----------------------"), 1u);
  EXPECT_GE(log.Count("---------------------Disk Info-------------------------"), 1u);
  EXPECT_TRUE(log.Contains("Total Memory:  "));
  EXPECT_EQ(log.Count("Total Memory:  unavailable"), 0u);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Disk Path:  /"), lines.end());
}

TEST(LogHostInfoTest, UnreadableSourcesGivePlaceholders) {
  testing::TempFolder dir;
  testing::WriteFile(dir.Path() / "mounts", "x /no/such/mount tmpfs rw 0 0\n");
  testing::LogCapture log;
  HostInfoSources sources;
  sources.cpuinfo = (dir.Path() / "missing").string();
  sources.meminfo = (dir.Path() / "missing").string();  // falls back to sysinfo
  sources.mounts = (dir.Path() / "mounts").string();
  LogHostInfo(sources);
  // A missing cpuinfo leaves every CPU field "unavailable". A mount point that does not exist is
  // still listed, and each of its disk figures carries the error text in brackets.
  EXPECT_TRUE(log.Contains("CPU VendorID:  unavailable"));
  EXPECT_TRUE(log.Contains("CPU Cores:  unavailable"));
  EXPECT_TRUE(log.Contains("Total Memory:  "));
  EXPECT_TRUE(log.Contains("Disk Path:  /no/such/mount"));
  EXPECT_TRUE(log.Contains("Disk Total Space:  unavailable (No such file or directory)"));
  EXPECT_TRUE(log.Contains("Disk Used Space %:  unavailable (No such file or directory)"));

  log.Clear();
  sources.mounts = (dir.Path() / "missing").string();
  LogHostInfo(sources);
  // When the mounts file itself cannot be read, the disk path line carries the read error instead
  // of any mount.
  EXPECT_TRUE(log.Contains("Disk Path:  unavailable (cannot read "));
}

}  // namespace
}  // namespace thraxel::app
