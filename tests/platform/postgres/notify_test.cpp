#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "cluster_fixture.h"
#include "postgres/connection.h"

namespace platform::postgres {
namespace {

using std::chrono::milliseconds;
// Long enough never to be the reason a test fails; only reached when something is broken.
constexpr milliseconds PATIENCE{30'000};
// For checking that nothing arrives: a notification sent before this wait is already on its
// way, so the wait only has to cover its trip.
constexpr milliseconds SHORT_WAIT{200};

class NotifyTest : public PostgresTest {
 protected:
  void SetUp() override {
    PostgresTest::SetUp();
    if (IsSkipped()) return;
    listener_ = std::make_unique<Connection>(url());
    sender_ = std::make_unique<Connection>(url());
  }
  std::unique_ptr<Connection> listener_;
  std::unique_ptr<Connection> sender_;
};

TEST_F(NotifyTest, NotificationsReachTheListenerInOrderWithTheirPayload) {
  const std::string channels[] = {"jobs", "Mixed Case \"quoted\" channel"};
  for (const std::string& channel : channels) {
    SCOPED_TRACE(channel);
    listener_->listen(channel);
    sender_->notify(channel, "first");
    sender_->notify(channel, "second: it's {\"json\": true}");
    const auto first = listener_->wait_for_notification(PATIENCE);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->channel, channel);
    EXPECT_EQ(first->payload, "first");
    EXPECT_EQ(first->sender_pid, sender_->server_pid());
    const auto second = listener_->wait_for_notification(PATIENCE);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->payload, "second: it's {\"json\": true}");
  }
}

TEST_F(NotifyTest, WaitingEndsEmptyWhenNothingComes) {
  listener_->listen("quiet");
  sender_->notify("elsewhere", "not for us");
  EXPECT_EQ(listener_->wait_for_notification(SHORT_WAIT), std::nullopt);
  EXPECT_EQ(listener_->wait_for_notification(milliseconds(0)), std::nullopt);
  EXPECT_EQ(listener_->execute("SELECT 1").get_int64(0, 0), 1);
}

TEST_F(NotifyTest, ANotificationSentInATransactionArrivesOnlyAtCommit) {
  listener_->listen("jobs");
  {
    Transaction tx(*sender_);
    sender_->notify("jobs", "rolled back");
  }
  Transaction tx(*sender_);
  sender_->notify("jobs", "committed");
  EXPECT_EQ(listener_->wait_for_notification(SHORT_WAIT), std::nullopt);
  tx.commit();
  const auto n = listener_->wait_for_notification(PATIENCE);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->payload, "committed");
}

TEST_F(NotifyTest, UnlistenStopsDelivery) {
  listener_->listen("jobs");
  listener_->unlisten("jobs");
  sender_->notify("jobs", "x");
  EXPECT_EQ(listener_->wait_for_notification(SHORT_WAIT), std::nullopt);
}

TEST_F(NotifyTest, AListenerBlockedInWaitIsWokenByANotification) {
  listener_->listen("wake");
  std::thread sender([&] {
    std::this_thread::sleep_for(milliseconds(50));
    sender_->notify("wake", "up");
  });
  const auto n = listener_->wait_for_notification(PATIENCE);
  sender.join();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->payload, "up");
}

}  // namespace
}  // namespace platform::postgres
