#include "status_issues.h"

#include <gtest/gtest.h>

#include <QVariant>
#include <string>
#include <vector>

#include "fake_app_state.h"
#include "qt_test_support.h"

namespace {

class StatusIssues : public qt_test::QtWarningsTest {
 protected:
  void SetUp() override {
    QtWarningsTest::SetUp();
    status::CreateIssueRegistry();
  }
  void TearDown() override {
    status::CreateIssueRegistry();
    QtWarningsTest::TearDown();
  }
  fakes::FakeAppState app_;
};

// Texts are the keys themselves: no catalogue is installed here.
TEST_F(StatusIssues, ActiveIssuesAreRankedByPriorityThenRegistryOrder) {
  struct Case {
    bool firstScanCompleted, basesCorrupted, basesTooOld, lastScanDelayed;
    std::vector<std::string> ranked;
  } cases[] = {
      {true, false, false, false, {}},
      {false, false, false, false, {"first_scan_required_issue"}},
      {true, false, true, true, {"last_scan_delayed_issue", "bases_too_old_issue"}},
      {true, false, true, false, {"bases_too_old_issue"}},
      {false, true, false, false, {"first_scan_required_issue", "bases_corrupted_issue"}},
      {true, true, true, true, {"bases_corrupted_issue", "last_scan_delayed_issue", "bases_too_old_issue"}},
      {false, true, true, true,
       {"first_scan_required_issue", "bases_corrupted_issue", "last_scan_delayed_issue",
        "bases_too_old_issue"}},
  };
  for (const Case& c : cases) {
    app_.issues->firstScanCompleted = c.firstScanCompleted;
    app_.issues->basesCorrupted = c.basesCorrupted;
    app_.issues->basesTooOld = c.basesTooOld;
    app_.issues->lastScanDelayed = c.lastScanDelayed;
    app_.issues->commands.clear();
    std::vector<std::string> ranked;
    for (const status::IIssue* issue : status::GetIssueRegistry()->GetActiveIssues()) {
      ranked.push_back(issue->GetText().toStdString());
    }
    EXPECT_EQ(ranked, c.ranked);
    // Every issue is asked exactly once, in registry order.
    EXPECT_EQ(app_.issues->commands, (std::vector<int>{37, 34, 35, 36}));

    const std::string top = c.ranked.empty() ? "" : c.ranked.front();
    EXPECT_EQ(status::GetIssueRegistry()->GetTopIssueText().toStdString(), top);
    ApplicationStatusModel model;
    EXPECT_EQ(model.property("status").toString().toStdString(), top);
    EXPECT_EQ(status::GetIssueRegistry()->HasActiveIssues(), !c.ranked.empty());
  }
}

TEST_F(StatusIssues, HasActiveIssuesStopsAtTheFirstActiveOne) {
  app_.issues->lastScanDelayed = true;
  EXPECT_TRUE(status::GetIssueRegistry()->HasActiveIssues());
  EXPECT_EQ(app_.issues->commands, std::vector<int>{37});

  app_.issues->lastScanDelayed = false;
  app_.issues->basesCorrupted = true;
  app_.issues->commands.clear();
  EXPECT_TRUE(status::GetIssueRegistry()->HasActiveIssues());
  EXPECT_EQ(app_.issues->commands, (std::vector<int>{37, 34, 35}));
}

}  // namespace
