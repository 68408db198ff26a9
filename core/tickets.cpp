#include "core/tickets.h"

#include <algorithm>

#include "core/app.h"
#include "core/http_server.h"

void TicketBook::dropExpired(Clock::time_point now) {
  live_.erase(std::remove_if(live_.begin(), live_.end(), [now](const Entry& e) { return e.expires <= now; }),
              live_.end());
}

std::string TicketBook::issue(Clock::time_point now) {
  std::string ticket = newToken();
  std::lock_guard<std::mutex> lock(mu_);
  dropExpired(now);
  if (live_.size() >= kMaxOutstanding) live_.erase(live_.begin());
  live_.push_back({ticket, now + kLifetime});
  return ticket;
}

bool TicketBook::redeem(const std::string& ticket, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  // Every entry is compared in full, so the time taken tells nothing about
  // how much of a guess was right.
  auto found = live_.end();
  for (auto it = live_.begin(); it != live_.end(); ++it)
    if (sameSecret(ticket, it->ticket)) found = it;
  if (found == live_.end()) return false;
  bool fresh = found->expires > now;
  live_.erase(found);
  return fresh;
}
