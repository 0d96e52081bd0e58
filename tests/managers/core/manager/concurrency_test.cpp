/*
 * Stress-tests the core manager on one Rig. An announcer thread adds 24 fake hardware boards,
 * waits for each core board, readies it and gives it a driven output. Meanwhile five client
 * threads call the manager's read, target, cutoff, action sequence, settings, tare, watch and
 * sample operations. The clients loop until the announcer is done, then the board counts are
 * checked.
 */
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rig.h"

namespace thraxel::core::testing {
namespace {

// Boards keep appearing (each bringing a driven output, so cutoffs have work)
// while clients call every kind of operation and the client presence flips.
// Passing means: nothing deadlocks, every board is registered once, and the
// manager still answers afterwards.
TEST(ManagerConcurrencyTest, BoardsAppearWhileClientsCallEverything) {
  Rig rig(/*checkOnFuseTrip=*/true);
  constexpr int kBoards = 24;
  constexpr int kRounds = 30;
  auto signal = rig.LimitedSignal();

  std::atomic<bool> boardsDone{false};
  std::thread announcer([&] {
    for (int i = 0; i < kBoards; ++i) {
      const std::string path = "COM" + std::to_string(i + 1);
      rig.hardware->AddAndAnnounce(std::make_shared<fakes::HardwareBoard>(path));
      std::shared_ptr<fakes::CoreBoard> board;
      // Waits for the rig to build the core board for this path; without it the loop stops, since
      // there is nothing to ready.
      EXPECT_TRUE(Eventually([&] { return (board = rig.Core(path)) != nullptr; }));
      if (!board) break;
      board->SetReady(true);
      rig.AddDrivenOutput(board, 1, 1500);
      // Boards 0, 3, … 21, eight in all, go unready again after getting their output, so readiness
      // changes while clients call.
      if (i % 3 == 0) board->SetReady(false);
    }
    boardsDone = true;
  });

  // Targets and action sequences aim at output 1 of the first board, which may not exist yet when
  // the clients start.
  const OutputID first{"COM1", protocol::OutputID(1)};
  const std::vector<std::function<void(int)>> clients = {
      [&](int) {
        (void)rig.manager->Boards();
        (void)rig.manager->Inputs();
        (void)rig.manager->Outputs();
        (void)rig.manager->Board("COM2");
        (void)rig.manager->Output(first);
        (void)rig.manager->SignalSamples();
      },
      [&](int round) {
        (void)rig.manager->SetOutputTarget(first, round % 2 == 0, 1200, 0);
        (void)rig.manager->TriggerManualCutoff();
        rig.manager->PollCutoffs();
        (void)rig.manager->CutoffConditions();
        (void)rig.manager->ClearCutoff();
      },
      [&](int) {
        (void)rig.manager->SetActionSequence({{rig.Now() + 1s, {{first, true, 1300, 0}}, true}});
        (void)rig.manager->ClearActionSequence();
        rig.manager->ExpireActionSequence();
      },
      [&](int round) {
        rig.manager->Clients(round % 2 == 0);
        rig.manager->SetDebug(round % 3 == 0);
        (void)rig.manager->SetDeveloper(round % 2 == 0, "s3cret");
        (void)rig.manager->SetCutoffsDisabled(round % 4 == 0);
        (void)rig.manager->TareSensors();
        rig.WriteSample(signal, round % 2 == 0 ? 20 : 5);
      },
      [&](int) {
        rig.manager->WatchBoards()->Close();
        rig.manager->WatchInputs()->Close();
        rig.manager->WatchOutputs()->Close();
        rig.manager->WatchState()->Close();
        (void)rig.manager->WriteExternalSample(resources::Sample(signal->ID(), rig.Now(), true, 1));
      },
  };
  std::vector<std::thread> threads;
  for (const auto& client : clients) {
    // client is copied into each thread so the lambda does not refer to the loop variable.
    threads.emplace_back([&, client] {
      // Each client runs at least kRounds rounds and keeps going until the announcer has finished,
      // so calls overlap every announcement; the round number drives the alternating flags.
      for (int round = 0; round < kRounds || !boardsDone; ++round) client(round);
    });
  }
  announcer.join();
  for (auto& t : threads) t.join();

  // Both counts must equal 24: every announced board registered once and built once.
  EXPECT_EQ(rig.manager->Boards().size(), static_cast<std::size_t>(kBoards));
  EXPECT_EQ(rig.boardsMade, kBoards);
  // Waits for queued cutoff work before the last call, which shows the manager still answers.
  rig.manager->WaitForCutoffWorker();
  EXPECT_TRUE(rig.manager->SetDeveloper(false, "").ok());
}

}  // namespace
}  // namespace thraxel::core::testing
