/*
 * Splits each version into alternating runs of digits and non-digits and compares them pair by
 * pair: equal runs are skipped, two digit runs compare by value, anything else by bytes. When one
 * version runs out first, it sorts first, so 8.2.9 < 8.2.10 (9 < 10) and 8.2 < 8.2.1.
 */
#include "core/versions.h"

#include <vector>

#include "core/text.h"

namespace {

std::vector<std::string_view> runs(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    size_t b = i;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') == digit)) i++;
    out.push_back(s.substr(b, i - b));
  }
  return out;
}

}  // namespace

bool naturalLess(std::string_view a, std::string_view b) {
  auto ra = runs(a), rb = runs(b);
  for (size_t i = 0; i < ra.size() && i < rb.size(); i++) {
    if (ra[i] == rb[i]) continue;
    long long va = 0, vb = 0;
    // A digit run too long for parseInt64, or two runs of equal value such as "01" and "1", falls
    // to byte order.
    bool na = ra[i][0] >= '0' && ra[i][0] <= '9' && parseInt64(ra[i], va);
    bool nb = rb[i][0] >= '0' && rb[i][0] <= '9' && parseInt64(rb[i], vb);
    if (na && nb && va != vb) return va < vb;
    return ra[i] < rb[i];  // std::string_view compares bytes as unsigned char
  }
  return ra.size() < rb.size();
}

std::string branchOf(std::string_view v) {
  size_t d1 = v.find('.');
  if (d1 == std::string_view::npos) return "";
  size_t d2 = v.find('.', d1 + 1);
  // "10.4.3" gives "10.4"; "10.4", with no second dot, also gives "10.4".
  std::string_view second = d2 == std::string_view::npos ? v.substr(d1 + 1) : v.substr(d1 + 1, d2 - d1 - 1);
  return std::string(v.substr(0, d1)) + "." + std::string(second);
}
