/*
 * Tests TicketBook: it issues 32-character lowercase hex tickets, redeems each at most once before
 * kLifetime passes, and holds at most kMaxOutstanding at a time. The caller passes the time in, so
 * expiry is tested without waiting.
 */
#include "core/tickets.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using Clock = TicketBook::Clock;
using std::chrono::seconds;

TEST(TicketBook, EachTicketTradesOnceWithinItsMinute) {
  TicketBook book;
  Clock::time_point t0{};
  std::string a = book.issue(t0), b = book.issue(t0), late = book.issue(t0);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);

  EXPECT_FALSE(book.redeem("", t0));
  EXPECT_FALSE(book.redeem(a.substr(0, 31), t0)) << "a part of a ticket is no ticket";
  EXPECT_TRUE(book.redeem(a, t0 + seconds(1)));
  EXPECT_FALSE(book.redeem(a, t0 + seconds(1))) << "a second trade of the same ticket";
  // A ticket is still good one second before kLifetime and is gone at exactly kLifetime.
  EXPECT_TRUE(book.redeem(b, t0 + TicketBook::kLifetime - seconds(1)));
  EXPECT_FALSE(book.redeem(late, t0 + TicketBook::kLifetime)) << "a ticket expires after its lifetime";
}

TEST(TicketBook, HoldsABoundedNumberDroppingTheOldest) {
  TicketBook book;
  Clock::time_point t0{};
  std::string oldest = book.issue(t0);
  std::string second = book.issue(t0);
  std::set<std::string> all = {oldest, second};
  // Issues kMaxOutstanding + 1 tickets in all, one more than the book holds.
  for (size_t i = 2; i < TicketBook::kMaxOutstanding + 1; i++) all.insert(book.issue(t0));
  EXPECT_EQ(all.size(), TicketBook::kMaxOutstanding + 1) << "every ticket is new";
  EXPECT_FALSE(book.redeem(oldest, t0)) << "the oldest made room for the newest";
  EXPECT_TRUE(book.redeem(second, t0));
}

}  // namespace
