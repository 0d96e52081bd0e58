// The derived transformations of all eight powertrains reach the
// transformations manager as one list, however the powertrains' updates
// interleave.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "fixture.h"

namespace thraxel::core {
namespace {

using resources::InputType;
using testing::Eventually;
using testing::SourceOf;

class PowertrainsPublisherTest : public testing::PowertrainsFixture {};

TEST_F(PowertrainsPublisherTest, ConcurrentUpdatesHandOverOneCompleteList) {
  // One board per powertrain, each with a voltage and a current input.
  std::vector<std::pair<InputPtr, InputPtr>> boards;
  for (int n = 1; n <= kPowertrainCount; ++n) {
    const std::string path = "COM" + std::to_string(10 + n);
    boards.emplace_back(AddInput(path, 1, InputType::VoltageHVInput), AddInput(path, 2, InputType::CurrentHallCurrent));
  }

  // Every powertrain maps its board at once, while more inputs keep every
  // powertrain updating.
  std::vector<std::thread> threads;
  for (PowertrainID id = 1; id <= kPowertrainCount; ++id) {
    threads.emplace_back([this, id, &boards] {
      const auto& [voltage, current] = boards.at(static_cast<std::size_t>(id - 1));
      EXPECT_TRUE(manager_->SetPowertrainInput(id, PowertrainInputType::VoltageHVInput, SourceOf(voltage)).ok()) << id;
      EXPECT_TRUE(manager_->SetPowertrainInput(id, PowertrainInputType::CurrentHallCurrent, SourceOf(current)).ok())
          << id;
    });
  }
  threads.emplace_back([this] {
    for (int n = 1; n <= 20; ++n) AddInput("COM99", n, InputType::TemperatureIR);
  });
  for (auto& t : threads) t.join();

  std::vector<std::string> all;
  for (PowertrainID id = 1; id <= kPowertrainCount; ++id) all.push_back("internal-pt-" + std::to_string(id) + "-pst-1");
  ASSERT_TRUE(Eventually([&] { return InternalIDs() == all; }));

  // Each list handed over holds every set handed over before it (no
  // powertrain's set is ever left out by another's hand-over), in powertrain
  // order.
  const auto lists = transformations_->InternalLists();
  ASSERT_FALSE(lists.empty());
  EXPECT_EQ(lists.back(), all);
  for (std::size_t i = 0; i < lists.size(); ++i) {
    EXPECT_TRUE(std::is_sorted(lists[i].begin(), lists[i].end())) << "list " << i;
    if (i == 0) continue;
    EXPECT_TRUE(std::includes(lists[i].begin(), lists[i].end(), lists[i - 1].begin(), lists[i - 1].end()))
        << "list " << i << " dropped a set of list " << i - 1;
  }

  // Every powertrain's snapshot record ends with its derived signal.
  for (PowertrainID id = 1; id <= kPowertrainCount; ++id) {
    EXPECT_TRUE(Eventually([&] {
      auto r = SnapshotOf(id);
      return r && r->derived_size() == 1;
    })) << id;
  }
}

}  // namespace
}  // namespace thraxel::core
