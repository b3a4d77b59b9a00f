// The box of a count start: whether it can be counted at all, checked before any scan starts.
#pragma once

#include <string>

// Why the box of the count start `msg` cannot be counted ("l must be above 0"), or "" when it can.
// The fields are read as the start reads them: l, w and h as numbers, maxPerLayer (or max when
// maxPerLayer is absent) truncated to a whole number.
std::string box_problem(const std::string& msg);
