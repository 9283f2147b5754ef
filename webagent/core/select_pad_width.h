// How wide select lists are drawn: the number of "&nbsp;" in the pad option
// that the form writers add to a list, so that the browser draws it wide
// enough whatever its entries. Process-wide; session set-up sets it from the
// browser of each request.
#pragma once

namespace tallro::webagent {

inline constexpr int kStartSelectPadWidth = 35;  // when the daemon starts

int selectPadWidth();
void setSelectPadWidth(int width);

}  // namespace tallro::webagent
