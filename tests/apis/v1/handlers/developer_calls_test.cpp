// Board parameters through the API: the three calls in and out of developer
// mode, with bad board names, unknown boards and a missing parameter; a
// refused call changes no stored parameter.
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "handlers_fixture.h"

namespace thraxel::apis::v1::testing {
namespace {

using Stub = pb::Thraxel::Stub;

// Each helper builds one request and sends it through the fixture's Call. SetUp stores two
// parameters on COM7, so every test starts from the same list.
class DeveloperCallsTest : public HandlersTest {
 protected:
  // True only when some log line equals "done" exactly; a refused update is expected not to reach
  // that line.
  bool LoggedDone() const {
    const auto lines = log_.Lines();
    return std::find(lines.begin(), lines.end(), "done") != lines.end();
  }

  void SetUp() override {
    HandlersTest::SetUp();
    // After a fatal failure in the base SetUp, manager_ may not be ready, so the board is not
    // stored.
    if (HasFatalFailure()) return;
    // Parameter 3 comes before 1, so the success test can check that the list keeps the board's
    // order rather than sorting by id.
    manager_->SetBoard("COM7", {protocol::NewBoardParameter(3, 30), protocol::NewBoardParameter(1, 10)});
  }

  grpc::Status List(const std::string& board, pb::DevListBoardParametersResponse* response) {
    pb::DevListBoardParametersRequest request;
    request.set_board_name(board);
    request.set_page_size(1);  // ignored: the whole list comes back
    request.set_page_token("ignored");
    return Call(&Stub::DevListBoardParameters, request, response);
  }

  // With no parameter the request carries no board_parameter message at all, which the handler
  // must refuse as a missing field.
  grpc::Status Write(const std::string& board, std::optional<std::pair<uint32_t, uint32_t>> parameter,
                     pb::BoardParameter* response) {
    pb::DevUpdateBoardParameterRequest request;
    request.set_board_name(board);
    if (parameter) {
      request.mutable_board_parameter()->set_parameter_id(parameter->first);
      request.mutable_board_parameter()->set_data(parameter->second);
    }
    return Call(&Stub::DevUpdateBoardParameter, request, response);
  }

  grpc::Status Clear(const std::string& board) {
    pb::DevClearBoardParametersRequest request;
    request.set_board_name(board);
    pb::DevClearBoardParametersResponse response;
    return Call(&Stub::DevClearBoardParameters, request, &response);
  }
};

TEST_F(DeveloperCallsTest, RefusedCallsFailClearlyAndChangeNothing) {
  struct Case {
    const char* what;
    bool developer;
    std::string board;
    std::string error;
  };
  const std::string notDeveloper = "this operation can only be performed while in developer mode";
  const std::vector<Case> cases = {
      {"outside developer mode", false, "/boards/COM7", notDeveloper},
      {"a bad board name", true, "COM7", "board name of incorrect format"},
      {"two board prefixes", true, "/boards/a/boards/b", "board name of incorrect format"},
      {"an unknown board", true, "/boards/COM9", "unknown board id"},
  };
  // Taken once; every case compares against it, so any refused call that wrote something fails the
  // case that made it.
  const std::vector<protocol::BoardParameter> stored = manager_->BoardParameters("COM7");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the first case needs developer mode off; the others need it on so that their board-name
    // error is the one reported.
    manager_->StateObject().developer = c.developer;
    // Cleared per case so that the log checks below see only this case's three calls.
    log_.Clear();
    pb::DevListBoardParametersResponse list;
    EXPECT_FAILS_WITH(List(c.board, &list), c.error);
    pb::BoardParameter written;
    EXPECT_FAILS_WITH(Write(c.board, std::pair{3U, 99U}, &written), c.error);
    EXPECT_FAILS_WITH(Clear(c.board), c.error);
    // Update and clear log their attempt even when they are refused, but never the final "done".
    EXPECT_TRUE(log_.Contains("updating board parameter"));
    EXPECT_TRUE(log_.Contains("clearing board parameter"));
    EXPECT_FALSE(LoggedDone());
    EXPECT_EQ(manager_->BoardParameters("COM7"), stored);
  }

  manager_->StateObject().developer = true;
  pb::BoardParameter written;
  // Kept out of the table because the board name here is valid, and only the write call has a
  // parameter that can be left out.
  EXPECT_FAILS_WITH(Write("/boards/COM7", std::nullopt, &written), "board_parameter field missing");
  EXPECT_EQ(manager_->BoardParameters("COM7"), stored);
}

TEST_F(DeveloperCallsTest, InDeveloperModeParametersAreListedWrittenAndCleared) {
  manager_->StateObject().developer = true;
  pb::DevListBoardParametersResponse list;
  ASSERT_TRUE(List("/boards/COM7", &list).ok());
  ASSERT_EQ(list.board_parameters_size(), 2);  // in the board's order
  EXPECT_EQ(list.board_parameters(0).parameter_id(), 3U);
  EXPECT_EQ(list.board_parameters(0).data(), 30U);
  EXPECT_EQ(list.board_parameters(1).parameter_id(), 1U);
  EXPECT_EQ(list.next_page_token(), "");

  // The full 32 bits of both numbers.
  pb::BoardParameter written;
  // An all-ones id and a value with the top bit set would come back changed if any layer used
  // signed or narrower integers.
  ASSERT_TRUE(Write("/boards/COM7", std::pair{0xFFFFFFFFU, 0x80000001U}, &written).ok());
  EXPECT_EQ(written.parameter_id(), 0xFFFFFFFFU);
  EXPECT_EQ(written.data(), 0x80000001U);
  EXPECT_TRUE(LoggedDone());
  const auto parameters = manager_->BoardParameters("COM7");
  ASSERT_EQ(parameters.size(), 3U);
  // The new parameter is appended after the two from SetUp, hence index 2.
  EXPECT_EQ(parameters[2], protocol::NewBoardParameter(0xFFFFFFFFU, 0x80000001U));

  ASSERT_TRUE(Clear("/boards/COM7").ok());
  EXPECT_TRUE(manager_->BoardParameters("COM7").empty());
  ASSERT_TRUE(List("x/boards/COM7", &list).ok());  // text in front of the prefix is ignored
  EXPECT_EQ(list.board_parameters_size(), 0);
}

}  // namespace
}  // namespace thraxel::apis::v1::testing
