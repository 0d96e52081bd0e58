// The process's port listing: the system's serial ports plus the extra paths
// of THRAXEL_EXTRA_PORTS that exist.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "service_fixture.h"
#include "services/hardware/system_ports.h"

namespace thraxel::hardware {
namespace {

using testing::FakeLister;
using testing::LinkFolder;
using Paths = std::vector<std::string>;

// Each case pairs a colon-separated list with the expected paths. Empty pieces are dropped, and a
// repeated path is kept only at its first place, as the last two cases show.
TEST(SystemPortsTest, ExtraPortsAreSplitAtColons) {
  struct Case {
    const char* list;
    Paths paths;
  };
  const Case cases[] = {
      {"", {}},
      {":", {}},
      {"/dev/pts/3", {"/dev/pts/3"}},
      {"/tmp/a:/tmp/b", {"/tmp/a", "/tmp/b"}},
      {"::/tmp/a::/tmp/b:", {"/tmp/a", "/tmp/b"}},
      {"/tmp/a:/tmp/b:/tmp/a", {"/tmp/a", "/tmp/b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitPortPaths(c.list), c.paths) << c.list;
}

TEST(SystemPortsTest, ExtraPortsAreListedAfterTheSystemsWhileTheyExist) {
  LinkFolder folder;
  const std::string present = folder.Link("present");
  const std::string missing = folder.Link("missing");
  std::ofstream(present).put('x');
  auto base = std::make_unique<FakeLister>();
  // The reference stays valid after the pointer moves into the lister, which then owns the fake,
  // so the test can change the system's listing later.
  FakeLister& system = *base;
  system.Set({"/dev/ttyACM0", present});
  // Extras follow the system's ports in their given order, each only if its path exists and the
  // system has not listed it.
  auto lister = NewListerWithExtraPorts(std::move(base), {missing, present, "/dev/ttyACM0"});

  // A path the system lists too appears once.
  auto listed = lister->ListPorts();
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(*listed, (Paths{"/dev/ttyACM0", present}));

  system.Set({});
  // Once created, the formerly missing path is listed, ahead of present as in the extras order.
  std::ofstream(missing).put('x');
  listed = lister->ListPorts();
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(*listed, (Paths{missing, present}));

  // A dangling link is as good as missing.
  std::filesystem::remove(missing);
  // The link points at a path never created, so existence is judged through the link.
  std::filesystem::create_symlink(folder.Link("gone"), missing);
  listed = lister->ListPorts();
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(*listed, (Paths{present}));

  // A failing system listing fails the whole listing with its message. The extras are not returned
  // on their own.
  system.Fail("no registry");
  listed = lister->ListPorts();
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.Message(), "no registry");
}

}  // namespace
}  // namespace thraxel::hardware
