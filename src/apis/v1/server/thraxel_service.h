/*
 * Declares the one gRPC callback service whose overrides are spread over several source files by
 * topic. Each topic group keeps a static list of its call names. The constructor merges those
 * lists with the heartbeat in HandledMethods and marks every other schema method generic, so an
 * override is used only while its name is listed. Handlers reach the core through manager_, which
 * a heartbeat-only server leaves null. presence_ receives each heartbeat, and sampleTicker_ paces
 * sample streams.
 */
#pragma once

#include <set>
#include <string>

#include "apis/v1/server/presence.h"
#include "apis/v1/server/sample_ticker.h"
#include "managers/core/manager/manager.h"
#include "zelkorrobotics/thraxel/v1/thraxel_api_v1.grpc.pb.h"

namespace thraxel::apis::v1 {

namespace pb = ::zelkorrobotics::thraxel::v1;

// The handlers of service zelkorrobotics.thraxel.v1.Thraxel, on gRPC's callback
// API (a call holds no thread while it waits). Handlers are thin: they check
// the request, convert it, call the core manager and convert the answer.
//
// A call without a handler is not registered here, so it reaches
// UnimplementedCalls and is answered "method <Name> not implemented". To add a
// handler: override the method below in its group and add its name to the
// group's list of calls.
class ThraxelService final : public pb::Thraxel::CallbackService {
 public:
  // `manager` may be null only for a server that answers the heartbeat alone
  // (tests of the server itself).
  ThraxelService(ClientPresence& presence, core::ManagerPtr manager);

  // The calls that have a handler: the heartbeat and each group's calls.
  static const std::set<std::string>& HandledMethods();

  // The heartbeat of the desktop client: always zero clients and no token.
  grpc::ServerUnaryReactor* GetServerStatus(grpc::CallbackServerContext* context,
                                            const pb::GetServerStatusRequest* request,
                                            pb::ServerStatus* response) override;

  // --- Core, cutoffs and boards (core_calls.cpp, board_calls.cpp) ---
  static const std::set<std::string>& CoreAndBoardCalls();

  // Unary: the returned reactor finishes the call once, with either a filled pb::Core or an error
  // status.
  grpc::ServerUnaryReactor* GetCore(grpc::CallbackServerContext* context, const pb::GetCoreRequest* request,
                                    pb::Core* response) override;
  // The name must stay in CoreAndBoardCalls; removing it there makes the constructor mark the
  // method generic, even though this override remains.
  grpc::ServerUnaryReactor* UpdateCore(grpc::CallbackServerContext* context, const pb::UpdateCoreRequest* request,
                                       pb::Core* response) override;
  // Server streaming: the write reactor sends a sequence of pb::Core messages until the stream
  // ends from either side.
  grpc::ServerWriteReactor<pb::Core>* WatchCore(grpc::CallbackServerContext* context,
                                                const pb::WatchCoreRequest* request) override;
  grpc::ServerUnaryReactor* ListCutoffConditions(grpc::CallbackServerContext* context,
                                                 const pb::ListCutoffConditionsRequest* request,
                                                 pb::ListCutoffConditionsResponse* response) override;
  // Like the other overrides in this group, its name must appear in CoreAndBoardCalls for the
  // constructor to leave it registered.
  grpc::ServerUnaryReactor* TriggerCutoff(grpc::CallbackServerContext* context, const pb::TriggerCutoffRequest* request,
                                          pb::TriggerCutoffResponse* response) override;
  grpc::ServerUnaryReactor* ClearCutoff(grpc::CallbackServerContext* context, const pb::ClearCutoffRequest* request,
                                        pb::ClearCutoffResponse* response) override;
  grpc::ServerUnaryReactor* SyncTimestamps(grpc::CallbackServerContext* context,
                                           const pb::SyncTimestampsRequest* request,
                                           pb::SyncTimestampsResponse* response) override;

  grpc::ServerUnaryReactor* GetBoard(grpc::CallbackServerContext* context, const pb::GetBoardRequest* request,
                                     pb::Board* response) override;
  grpc::ServerUnaryReactor* ListBoards(grpc::CallbackServerContext* context, const pb::ListBoardsRequest* request,
                                       pb::ListBoardsResponse* response) override;
  // Server streaming of pb::Board messages, in the same reactor form as WatchCore.
  grpc::ServerWriteReactor<pb::Board>* WatchBoards(grpc::CallbackServerContext* context,
                                                   const pb::WatchBoardsRequest* request) override;
  grpc::ServerUnaryReactor* ResetBoard(grpc::CallbackServerContext* context, const pb::ResetBoardRequest* request,
                                       pb::ResetBoardResponse* response) override;
  grpc::ServerUnaryReactor* IdentifyBoard(grpc::CallbackServerContext* context, const pb::IdentifyBoardRequest* request,
                                          pb::IdentifyBoardResponse* response) override;
  grpc::ServerUnaryReactor* DisconnectBoard(grpc::CallbackServerContext* context,
                                            const pb::DisconnectBoardRequest* request,
                                            pb::DisconnectBoardResponse* response) override;
  // The answer type is a dedicated response message, while CreateExternalBoard below answers with
  // the pb::Board itself.
  grpc::ServerUnaryReactor* CreateSimulatedBoard(grpc::CallbackServerContext* context,
                                                 const pb::CreateSimulatedBoardRequest* request,
                                                 pb::CreateSimulatedBoardResponse* response) override;
  grpc::ServerUnaryReactor* CreateExternalBoard(grpc::CallbackServerContext* context,
                                                const pb::CreateExternalBoardRequest* request,
                                                pb::Board* response) override;
  grpc::ServerUnaryReactor* FlashBoardFirmware(grpc::CallbackServerContext* context,
                                               const pb::FlashBoardFirmwareRequest* request,
                                               pb::FlashBoardFirmwareResponse* response) override;

  // --- Inputs, samples, signals, outputs, sequences, powertrains (io_calls.cpp, ...) ---
  // --- Inputs, samples, signals, outputs, sequences, powertrains (io_calls.cpp, sample_calls.cpp,
  // output_calls.cpp, powertrain_calls.cpp) ---
  static const std::set<std::string>& IoCalls();
  // Where WatchSamples streams take their 100 ms pace and time from (tests
  // drive it by hand). Set before serving; the default is the shared scheduler.
  void SetSampleTicker(std::shared_ptr<SampleTicker> ticker);

  grpc::ServerUnaryReactor* GetInput(grpc::CallbackServerContext* context, const pb::GetInputRequest* request,
                                     pb::Input* response) override;
  grpc::ServerUnaryReactor* UpdateInput(grpc::CallbackServerContext* context, const pb::UpdateInputRequest* request,
                                        pb::Input* response) override;
  grpc::ServerUnaryReactor* ListInputs(grpc::CallbackServerContext* context, const pb::ListInputsRequest* request,
                                       pb::ListInputsResponse* response) override;
  // Server streaming: each message is one pb::Input, as in the StreamFeedFrom usage example with
  // InputToPbInput.
  grpc::ServerWriteReactor<pb::Input>* WatchInputs(grpc::CallbackServerContext* context,
                                                   const pb::WatchInputsRequest* request) override;
  grpc::ServerUnaryReactor* TareInputs(grpc::CallbackServerContext* context, const pb::TareInputsRequest* request,
                                       pb::TareInputsResponse* response) override;
  grpc::ServerUnaryReactor* ListSamples(grpc::CallbackServerContext* context, const pb::ListSamplesRequest* request,
                                        pb::ListSamplesResponse* response) override;
  // Bidirectional: there is no request parameter, because the client's WatchSamplesRequest
  // messages arrive through the reactor's reads while responses go out through its writes.
  grpc::ServerBidiReactor<pb::WatchSamplesRequest, pb::WatchSamplesResponse>* WatchSamples(
      grpc::CallbackServerContext* context) override;
  // Its name belongs in IoCalls like every override of this group; otherwise it stays generic.
  grpc::ServerUnaryReactor* WriteExternalSamples(grpc::CallbackServerContext* context,
                                                 const pb::WriteExternalSamplesRequest* request,
                                                 pb::WriteExternalSamplesResponse* response) override;
  grpc::ServerUnaryReactor* ListSignals(grpc::CallbackServerContext* context, const pb::ListSignalsRequest* request,
                                        pb::ListSignalsResponse* response) override;
  // Server streaming of pb::Signal messages.
  grpc::ServerWriteReactor<pb::Signal>* WatchSignals(grpc::CallbackServerContext* context,
                                                     const pb::WatchSignalsRequest* request) override;
  grpc::ServerUnaryReactor* ListSignalStats(grpc::CallbackServerContext* context,
                                            const pb::ListSignalStatsRequest* request,
                                            pb::ListSignalStatsResponse* response) override;
  grpc::ServerUnaryReactor* UpdateOutput(grpc::CallbackServerContext* context, const pb::UpdateOutputRequest* request,
                                         pb::Output* response) override;
  grpc::ServerUnaryReactor* ListOutputs(grpc::CallbackServerContext* context, const pb::ListOutputsRequest* request,
                                        pb::ListOutputsResponse* response) override;
  // Server streaming of pb::Output messages.
  grpc::ServerWriteReactor<pb::Output>* WatchOutputs(grpc::CallbackServerContext* context,
                                                     const pb::WatchOutputsRequest* request) override;
  grpc::ServerUnaryReactor* UpdateTimedActionSequence(grpc::CallbackServerContext* context,
                                                      const pb::UpdateTimedActionSequenceRequest* request,
                                                      pb::TimedActionSequence* response) override;
  grpc::ServerUnaryReactor* ClearTimedActionSequence(grpc::CallbackServerContext* context,
                                                     const pb::ClearTimedActionSequenceRequest* request,
                                                     pb::ClearTimedActionSequenceResponse* response) override;
  grpc::ServerUnaryReactor* UpdatePowertrain(grpc::CallbackServerContext* context,
                                             const pb::UpdatePowertrainRequest* request,
                                             pb::Powertrain* response) override;
  grpc::ServerUnaryReactor* ListPowertrains(grpc::CallbackServerContext* context,
                                            const pb::ListPowertrainsRequest* request,
                                            pb::ListPowertrainsResponse* response) override;
  grpc::ServerUnaryReactor* ClearPowertrain(grpc::CallbackServerContext* context,
                                            const pb::ClearPowertrainRequest* request,
                                            pb::ClearPowertrainResponse* response) override;
  // Server streaming of pb::Powertrain messages, the last streaming call of the IoCalls group.
  grpc::ServerWriteReactor<pb::Powertrain>* WatchPowertrains(grpc::CallbackServerContext* context,
                                                             const pb::WatchPowertrainsRequest* request) override;

  // --- Test recorder, tests, transformations, developer board parameters (test_calls.cpp, ...) ---
  static const std::set<std::string>& TestCalls();

  // The test recorder (test_calls.cpp).
  grpc::ServerUnaryReactor* GetTestRecorder(grpc::CallbackServerContext* context,
                                            const pb::GetTestRecorderRequest* request,
                                            pb::TestRecorder* response) override;
  // Requires both test_recorder and mask. It applies the paths "title" and
  // "is_continuous_recording" in mask order and answers the recorder as it stands afterwards.
  grpc::ServerUnaryReactor* UpdateTestRecorder(grpc::CallbackServerContext* context,
                                               const pb::UpdateTestRecorderRequest* request,
                                               pb::TestRecorder* response) override;
  // Polls the recorder listener every 20 ms on the shared scheduler and sends each non-null
  // recorder value.
  grpc::ServerWriteReactor<pb::TestRecorder>* WatchTestRecorder(grpc::CallbackServerContext* context,
                                                                const pb::WatchTestRecorderRequest* request) override;
  // Refreshes the system snapshot before sampling. The response stays empty; only the status
  // matters.
  grpc::ServerUnaryReactor* TakeSampleTestRecorder(grpc::CallbackServerContext* context,
                                                   const pb::TakeSampleTestRecorderRequest* request,
                                                   pb::TakeSampleTestRecorderResponse* response) override;
  // Clears the working test; the response stays empty.
  grpc::ServerUnaryReactor* ClearTestRecorder(grpc::CallbackServerContext* context,
                                              const pb::ClearTestRecorderRequest* request,
                                              pb::ClearTestRecorderResponse* response) override;
  // On success the response carries only the saved test's name, derived from the UUID the
  // recorder's Commit returns.
  grpc::ServerUnaryReactor* SaveTestRecorder(grpc::CallbackServerContext* context,
                                             const pb::SaveTestRecorderRequest* request,
                                             pb::SaveTestRecorderResponse* response) override;

  // Stored tests (test_calls.cpp).
  grpc::ServerUnaryReactor* GetTest(grpc::CallbackServerContext* context, const pb::GetTestRequest* request,
                                    pb::Test* response) override;
  // Converts every stored test with one developer flag, and fails as a whole if any single
  // conversion fails.
  grpc::ServerUnaryReactor* ListTests(grpc::CallbackServerContext* context, const pb::ListTestsRequest* request,
                                      pb::ListTestsResponse* response) override;
  // Answers google.protobuf.Empty; the result is carried only by the status.
  grpc::ServerUnaryReactor* DeleteTest(grpc::CallbackServerContext* context, const pb::DeleteTestRequest* request,
                                       google::protobuf::Empty* response) override;
  // Pages through a stored test's samples. The page size defaults to 1000 and is limited to 1 to
  // 10000, and an optional resample step must be zero or at least 1 ms.
  grpc::ServerUnaryReactor* ListTestData(grpc::CallbackServerContext* context,
                                         const pb::ListTestSamplesRequest* request,
                                         pb::ListTestSamplesResponse* response) override;

  // Input transformations (transformation_calls.cpp).
  grpc::ServerUnaryReactor* ListInputTransformations(grpc::CallbackServerContext* context,
                                                     const pb::ListInputTransformationsRequest* request,
                                                     pb::ListInputTransformationsResponse* response) override;
  // Listed in TestCalls although defined in its own file; registration follows the list, not the
  // file.
  grpc::ServerUnaryReactor* UpdateInputTransformations(grpc::CallbackServerContext* context,
                                                       const pb::UpdateInputTransformationsRequest* request,
                                                       pb::UpdateInputTransformationsResponse* response) override;
  // Server streaming with a dedicated response message type rather than the transformation itself.
  grpc::ServerWriteReactor<pb::WatchInputTransformationsResponse>* WatchInputTransformations(
      grpc::CallbackServerContext* context, const pb::WatchInputTransformationsRequest* request) override;
  grpc::ServerUnaryReactor* LoadTransformationFromID(grpc::CallbackServerContext* context,
                                                     const pb::LoadTransformationFromIDRequest* request,
                                                     pb::LoadTransformationFromIDResponse* response) override;

  // Developer board parameters (developer_calls.cpp).
  grpc::ServerUnaryReactor* DevListBoardParameters(grpc::CallbackServerContext* context,
                                                   const pb::DevListBoardParametersRequest* request,
                                                   pb::DevListBoardParametersResponse* response) override;
  // Answers with the updated pb::BoardParameter; the name is in TestCalls together with the other
  // developer calls.
  grpc::ServerUnaryReactor* DevUpdateBoardParameter(grpc::CallbackServerContext* context,
                                                    const pb::DevUpdateBoardParameterRequest* request,
                                                    pb::BoardParameter* response) override;
  grpc::ServerUnaryReactor* DevClearBoardParameters(grpc::CallbackServerContext* context,
                                                    const pb::DevClearBoardParametersRequest* request,
                                                    pb::DevClearBoardParametersResponse* response) override;

 private:
  // A reference, so the presence object must outlive the service. GetServerStatus reports each
  // heartbeat to it.
  ClientPresence& presence_;
  // Null only for a heartbeat-only server. The test handlers check it through CallManager or
  // directly, as in WatchTestRecorder.
  core::ManagerPtr manager_;
  // Replaced by SetSampleTicker, which must happen before serving for WatchSamples streams to use
  // the new ticker.
  std::shared_ptr<SampleTicker> sampleTicker_ = SchedulerSampleTicker();  // inputs and samples group
};

}  // namespace thraxel::apis::v1
