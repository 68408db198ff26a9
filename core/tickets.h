// Single-use tickets that stand in for the run token wherever a page address
// is handed to another program (the app window's browser, the desktop opener).
// Every local account can read any process's arguments, so what travels there
// must be worth nothing once the page has loaded: a ticket is random, valid for
// at most a minute, and traded for the token once.
#pragma once
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

// The tickets handed out and not yet traded, with their expiry. Bounded, so
// that asking for tickets can never make the panel's memory grow.
struct TicketBook {
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kLifetime{60};
  static constexpr size_t kMaxOutstanding = 32;

  // A new ticket: 32 lower-case hexadecimal digits from the system's secure
  // random source. When the book is full, the oldest ticket makes room.
  std::string issue(Clock::time_point now = Clock::now());
  // True once for a ticket issued less than kLifetime ago: an issued ticket is
  // spent by its first presentation, in time or not.
  bool redeem(const std::string& ticket, Clock::time_point now = Clock::now());

 private:
  // One ticket handed out.
  struct Entry {
    std::string ticket;
    Clock::time_point expires;
  };
  void dropExpired(Clock::time_point now);

  std::mutex mu_;
  std::vector<Entry> live_;  // oldest first
};
