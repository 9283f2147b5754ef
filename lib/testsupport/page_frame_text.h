// Test helper: the text of the web agent's page frame around a body, and of
// its error page, as a browser receives them.
#pragma once

#include <string>

namespace tallro::testing {

// The header, the head with the title and the body tag, the title and the
// image root given as they appear in the page (escaped).
inline std::string pageFrameHead(const std::string& titleHtml,
                                 const std::string& iconRootHtml = "/icons/tallro") {
  return "Content-type: text/html; charset=utf-8\n\n\n<html>\n<head>\n"
         "<meta name=\"referrer\" content=\"no-referrer\">\n<title>" +
         titleHtml + "</title>\n</head>\n<body background=\"" + iconRootHtml +
         "/bg4.gif\" vlink=\"blue\">\n";
}

inline constexpr const char* PAGE_FRAME_TAIL = "</body>\n</html>\n";

// The whole error page around a message (with the line breaks after it) and
// the login link, as the page shows them.
inline std::string errorPageText(const std::string& messageHtml, const std::string& loginHtml = "",
                                 const std::string& iconRootHtml = "/icons/tallro") {
  return pageFrameHead("Tallyra Dovecal:", iconRootHtml) +
         "<br><br><br><br><br><br><center><table border=1 bgcolor=white><tr><td>"
         "<h3>An error occurred processing your request:</h3>\n<h4>" +
         messageHtml + "</h4>" + loginHtml + "</td></tr></table></center>\n" + PAGE_FRAME_TAIL;
}

}  // namespace tallro::testing
