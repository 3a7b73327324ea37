// The two app orderings: iPhone apps largest first, Android apps by name. Both are used with a
// stable sort, so apps held equal keep the order the phone listed them in.
#pragma once

#include <vector>

#include "phones/records.h"

namespace sweepio {

// a before b when a's app_bytes + data_bytes (saturating at the largest u64) is greater.
bool size_order(const PhoneApp& a, const PhoneApp& b);
// a before b when a's fully lower-cased name is smaller, compared as UTF-8 bytes.
bool name_order(const PhoneApp& a, const PhoneApp& b);

void sort_by_size(std::vector<PhoneApp>& apps);
void sort_by_name(std::vector<PhoneApp>& apps);

}  // namespace sweepio
