// Test helper: the text of the web agent's page frame around a body, as a
// browser receives it.
#pragma once

#include <string>

namespace tallro::testing {

// The header, the head with the title and the body tag, the title and the
// image root given as they appear in the page (escaped).
inline std::string pageFrameHead(const std::string& titleHtml,
                                 const std::string& iconRootHtml = "/icons/tallro") {
  return "Content-type: text/html; charset=utf-8\n\n\n<html>\n<head>\n<title>" + titleHtml +
         "</title>\n</head>\n<body background=\"" + iconRootHtml + "/bg4.gif\" vlink=\"blue\">\n";
}

inline constexpr const char* PAGE_FRAME_TAIL = "</body>\n</html>\n";

}  // namespace tallro::testing
