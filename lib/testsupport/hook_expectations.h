// Test helper: the hook answers that every program shares.
#pragma once

namespace tallro::testing {

// Checks the installed hooks against the constant bodies common to tallrod,
// webtalyd and webtaly (threads off, no notices, 12-hour clock, "Private", ...).
void ExpectCommonHookConstants();

}  // namespace tallro::testing
