#include "phones/orderings.h"

#include <algorithm>
#include <limits>

#include "phones/text.h"

namespace sweepio {
namespace {

std::uint64_t total(const PhoneApp& a) {
  std::uint64_t sum = a.app_bytes + a.data_bytes;
  // A total past the u64 range stays the largest rather than wrapping to a small one.
  return sum < a.app_bytes ? std::numeric_limits<std::uint64_t>::max() : sum;
}

}  // namespace

bool size_order(const PhoneApp& a, const PhoneApp& b) { return total(a) > total(b); }

bool name_order(const PhoneApp& a, const PhoneApp& b) {
  return lower_case(a.name) < lower_case(b.name);
}

void sort_by_size(std::vector<PhoneApp>& apps) {
  std::stable_sort(apps.begin(), apps.end(), size_order);
}

void sort_by_name(std::vector<PhoneApp>& apps) {
  // Lower-case each name once rather than at every comparison.
  std::vector<std::pair<std::string, PhoneApp>> keyed;
  keyed.reserve(apps.size());
  for (auto& a : apps) {
    std::string key = lower_case(a.name);
    keyed.emplace_back(std::move(key), std::move(a));
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  for (size_t i = 0; i < apps.size(); ++i) apps[i] = std::move(keyed[i].second);
}

}  // namespace sweepio
