// Thin wrappers around the system's time conversions, taking the system's
// 32-bit seconds. Each converts explicitly to time_t and back.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace tallro {

// The local (local != 0) or UTC broken-down time of *seconds, copied into *out.
void BreakDownTime(const std::int32_t* seconds, struct tm* out, int local);
// BreakDownTime with local = 1 or 0; both return `out`.
struct tm* LocalTimeInto(const std::int32_t* seconds, struct tm* out);
struct tm* GmTimeInto(const std::int32_t* seconds, struct tm* out);

// The system's ctime and asctime texts ("Thu Jan  1 00:00:00 1970\n").
std::string CtimeText(const std::int32_t* seconds);
std::string AsctimeText(const struct tm* broken);

}  // namespace tallro
