// The core state and the developer board parameters through the API, over the
// real core manager: mask paths in order, the password, and refusals outside
// developer mode that leave everything as it was.
#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "services/config/settings.h"
#include "stack_fixture.h"

namespace thraxel::apis::v1::testing {
namespace {

// Holds the three core switches the tests compare. The defaulted equality lets a whole expected
// state be checked in one EXPECT_EQ.
struct CoreFlags {
  bool debug = false;
  bool developer = false;
  bool cutoffsDisabled = false;

  bool operator==(const CoreFlags&) const = default;
};

// Takes the three switches from a Core in the field order of CoreFlags.
CoreFlags FlagsOf(const pb::Core& core) { return {core.debug(), core.developer(), core.dev_cutoffs_disabled()}; }

// Lets gtest print CoreFlags by field in failure messages.
std::ostream& operator<<(std::ostream& out, const CoreFlags& flags) {
  return out << "{debug " << flags.debug << ", developer " << flags.developer << ", cutoffs disabled "
             << flags.cutoffsDisabled << "}";
}

class CoreStackTest : public StackTest {
 protected:
  // Debug and developer mode off (which also enables the cutoffs again).
  void Reset() {
    pb::UpdateCoreRequest request;
    // Creates an empty core so that the request carries one; a request without a core is refused
    // with "core field missing".
    request.mutable_core();
    *request.mutable_mask() = Mask({"debug", "developer"});
    pb::Core core;
    // The mask names only debug and developer, yet all three switches must read false afterwards,
    // because turning developer off brings the cutoffs back.
    ASSERT_EQ(Outcome(Call(&Stub::UpdateCore, request, &core)), "OK");
    ASSERT_EQ(FlagsOf(core), CoreFlags{});
  }
};

TEST_F(CoreStackTest, UpdateCoreAppliesThePathsInOrderAndKeepsWhatWasAppliedBeforeAFailure) {
  const std::string password = config::DeveloperPassword();
  struct Case {
    const char* what;
    std::vector<const char*> paths;
    CoreFlags values;  // what the request carries
    std::string password;
    // Zero in every case except the two that name low_pass_filter_cutoff_hz, and both of those are
    // refused.
    float cutoffHz = 0;
    std::string outcome;
    CoreFlags after;
  };
  // Shared by the two cases that give a wrong password or none at all.
  const std::string wrongPassword = "incorrect password specified to activate developer mode";
  // Paths apply in request order. A path applied before a failure stays applied (debug, then
  // remote_token), and nothing after a failure applies (no_such_field, then debug).
  // dev_cutoffs_disabled takes effect after the last path, so it finds developer mode wherever it
  // is named; outside developer mode it is accepted but changes nothing.
  const std::vector<Case> cases = {
      {"empty mask", {}, {true, true, true}, password, 0, "OK", {}},
      {"debug", {"debug"}, {.debug = true}, "", 0, "OK", {.debug = true}},
      {"developer with the password",
       {"developer", "dev_password"},
       {.developer = true},
       password,
       0,
       "OK",
       {.developer = true}},
      {"the password alone", {"dev_password"}, {.developer = true}, password, 0, "OK", {}},
      {"developer with a wrong password",
       {"developer", "dev_password"},
       {.developer = true},
       password + "x",
       0,
       wrongPassword,
       {}},
      {"cutoffs disabled outside developer mode", {"dev_cutoffs_disabled"}, {.cutoffsDisabled = true}, "", 0, "OK", {}},
      {"developer on, then cutoffs disabled",
       {"developer", "dev_password", "dev_cutoffs_disabled"},
       {.developer = true, .cutoffsDisabled = true},
       password,
       0,
       "OK",
       {.developer = true, .cutoffsDisabled = true}},
      {"cutoffs disabled named before developer: applied after the last path",
       {"dev_cutoffs_disabled", "developer", "dev_password"},
       {.developer = true, .cutoffsDisabled = true},
       password,
       0,
       "OK",
       {.developer = true, .cutoffsDisabled = true}},
      {"wrong password ends the call before the cutoffs are disabled",
       {"developer", "dev_cutoffs_disabled"},
       {.developer = true, .cutoffsDisabled = true},
       "",
       0,
       wrongPassword,
       {}},
      {"debug, then a path that is not supported",
       {"debug", "remote_token"},
       {.debug = true},
       "",
       0,
       "unsupported field mask path: remote_token",
       {.debug = true}},
      {"a path that is not supported, then debug",
       {"no_such_field", "debug"},
       {.debug = true},
       "",
       0,
       "unsupported field mask path: no_such_field",
       {}},
      {"developer, then a read-only path",
       {"developer", "dev_password", "cutoff_active"},
       {.developer = true},
       password,
       0,
       "unsupported field mask path: cutoff_active",
       {.developer = true}},
      {"the filter cutoff",
       {"low_pass_filter_cutoff_hz"},
       {},
       "",
       5,
       "adjustment of cutoff frequency feature not supported",
       {}},
      {"debug, then the filter cutoff",
       {"debug", "low_pass_filter_cutoff_hz"},
       {.debug = true},
       "",
       1,
       "adjustment of cutoff frequency feature not supported",
       {.debug = true}},
  };
  // Each case starts from Reset, so no case depends on the ones before it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    pb::UpdateCoreRequest request;
    // Every value is set in every case, so only the mask decides what changes. The empty-mask case
    // carries all three switches as true and must change none of them.
    request.mutable_core()->set_debug(c.values.debug);
    request.mutable_core()->set_developer(c.values.developer);
    request.mutable_core()->set_dev_cutoffs_disabled(c.values.cutoffsDisabled);
    request.mutable_core()->set_dev_password(c.password);
    request.mutable_core()->set_low_pass_filter_cutoff_hz(c.cutoffHz);
    // The mask is created even when no paths are added, because a request without one is refused
    // with "mask field missing".
    request.mutable_mask();
    for (const char* path : c.paths) request.mutable_mask()->add_paths(path);
    pb::Core answer;
    EXPECT_EQ(Outcome(Call(&Stub::UpdateCore, request, &answer)), c.outcome);
    const pb::Core now = GetCore();
    EXPECT_EQ(FlagsOf(now), c.after);
    // Every request that sets a cutoff frequency is refused, so it stays at 1.0.
    EXPECT_EQ(now.low_pass_filter_cutoff_hz(), 1.0F);
    EXPECT_EQ(now.dev_password(), "");  // never echoed
    if (c.outcome == "OK") {
      // The answer is compared only on success; after a refusal its content is not relied on.
      EXPECT_EQ(FlagsOf(answer), c.after) << "the answer is the core after the change";
    }
  }
}

TEST_F(CoreStackTest, UpdateCoreNeedsTheCoreAndTheMask) {
  Reset();
  pb::UpdateCoreRequest noCore;
  *noCore.mutable_mask() = Mask({"debug"});
  pb::UpdateCoreRequest noMask;
  noMask.mutable_core()->set_debug(true);
  pb::Core answer;
  EXPECT_EQ(Outcome(Call(&Stub::UpdateCore, noCore, &answer)), "core field missing");
  EXPECT_EQ(Outcome(Call(&Stub::UpdateCore, noMask, &answer)), "mask field missing");
  // Neither refused request may leave debug switched on.
  EXPECT_EQ(FlagsOf(GetCore()), CoreFlags{});
}

class BoardParametersStackTest : public StackTest {
 protected:
  void SetUp() override {
    StackTest::SetUp();
    // Stops here so that no board is added to a stack whose base setup already failed fatally.
    if (HasFatalFailure()) return;
    board_ = AddSimulatedBoard();
    // An empty name means no board was added, and every test here needs one.
    ASSERT_FALSE(board_.empty());
  }

  using Parameters = std::vector<std::pair<uint32_t, uint32_t>>;

  // The board's parameters, or the failure.
  std::pair<std::string, Parameters> List(const std::string& boardName) {
    // Returns the outcome text together with the (id, data) pairs in response order; on a refusal
    // the list is empty.
    pb::DevListBoardParametersRequest request;
    request.set_board_name(boardName);
    pb::DevListBoardParametersResponse response;
    const std::string outcome = Outcome(Call(&Stub::DevListBoardParameters, request, &response));
    Parameters parameters;
    for (const auto& p : response.board_parameters()) parameters.emplace_back(p.parameter_id(), p.data());
    // All parameters are expected on one page, so the token must be empty, even on a refusal.
    EXPECT_EQ(response.next_page_token(), "");
    return {outcome, parameters};
  }

  // Passing nullopt leaves board_parameter unset, which is how the "board_parameter field missing"
  // refusal is reached.
  std::string Update(const std::string& boardName, std::optional<std::pair<uint32_t, uint32_t>> parameter,
                     pb::BoardParameter* answer = nullptr) {
    pb::DevUpdateBoardParameterRequest request;
    request.set_board_name(boardName);
    if (parameter) {
      request.mutable_board_parameter()->set_parameter_id(parameter->first);
      request.mutable_board_parameter()->set_data(parameter->second);
    }
    pb::BoardParameter response;
    std::string outcome = Outcome(Call(&Stub::DevUpdateBoardParameter, request, &response));
    // The answer is copied out even on a refusal, when it is the default message.
    if (answer) *answer = response;
    return outcome;
  }

  std::string Clear(const std::string& boardName) {
    pb::DevClearBoardParametersRequest request;
    request.set_board_name(boardName);
    pb::DevClearBoardParametersResponse response;
    return Outcome(Call(&Stub::DevClearBoardParameters, request, &response));
  }

  std::string board_;
};

TEST_F(BoardParametersStackTest, RefusedOutsideDeveloperModeWithoutTouchingTheBoard) {
  SetDeveloper(false);
  const std::string name = "/boards/" + board_;
  const std::string refused = "this operation can only be performed while in developer mode";
  EXPECT_EQ(List(name).first, refused);
  EXPECT_EQ(Update(name, std::pair{2u, 7u}), refused);
  EXPECT_EQ(Clear(name), refused);
  const auto lines = log_.Lines();
  // Counts exact "done" lines in the fixture's log: none may appear for the refused update.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "done"), 0) << "a refused update must not report itself done";

  SetDeveloper(true);
  // The simulated board starts with these three parameters. Seeing them unchanged once developer
  // mode is on shows that the refused update and clear left the board as it was.
  const Parameters initial = {{1, 0x1234}, {2, 0x5678}, {3, 0x9ABC}};
  EXPECT_EQ(List(name), std::pair(std::string("OK"), initial));
}

TEST_F(BoardParametersStackTest, ReadWriteAndClearInDeveloperMode) {
  SetDeveloper(true);
  const std::string name = "/boards/" + board_;

  struct Case {
    const char* what;
    std::string board;
    std::optional<std::pair<uint32_t, uint32_t>> parameter;
    std::string outcome;
  };
  // The name needs the /boards/ prefix and a known board, the parameter field must be present, and
  // its id must exist on the board. The board has ids 1 to 3, so 4 is refused.
  const std::vector<Case> refusals = {
      {"a board name without the prefix", board_, std::pair{2u, 7u}, "board name of incorrect format"},
      {"an unknown board", "/boards/simulated_99", std::pair{2u, 7u}, "unknown board id"},
      {"no parameter", name, std::nullopt, "board_parameter field missing"},
      {"a parameter the board does not have", name, std::pair{4u, 7u}, "could not find parameter to update"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Update(c.board, c.parameter), c.outcome);
  }
  // List and Clear check the board name the same way Update does.
  EXPECT_EQ(List(board_).first, "board name of incorrect format");
  EXPECT_EQ(List("/boards/simulated_99").first, "unknown board id");
  EXPECT_EQ(Clear("/boards/simulated_99"), "unknown board id");
  EXPECT_EQ(List(name), std::pair(std::string("OK"), Parameters{{1, 0x1234}, {2, 0x5678}, {3, 0x9ABC}}))
      << "the refused writes changed nothing";

  pb::BoardParameter answer;
  // Only parameter 2 changes, from 0x5678 to 7; parameters 1 and 3 keep their values.
  ASSERT_EQ(Update(name, std::pair{2u, 7u}, &answer), "OK");
  EXPECT_EQ(answer.parameter_id(), 2u);
  EXPECT_EQ(answer.data(), 7u);
  EXPECT_EQ(List(name), std::pair(std::string("OK"), Parameters{{1, 0x1234}, {2, 7}, {3, 0x9ABC}}));

  // Clearing sets every parameter's data to 0 and keeps all three ids.
  ASSERT_EQ(Clear(name), "OK");
  EXPECT_EQ(List(name), std::pair(std::string("OK"), Parameters{{1, 0}, {2, 0}, {3, 0}}));
}

}  // namespace
}  // namespace thraxel::apis::v1::testing
