// Test helper: the text of the web agent's page frame around a body, and of
// its error page, as a browser receives them.
#pragma once

#include <string>

namespace tallro::testing {

// The header lines, the head with the language, the title and the site icon, and
// the body tag; the title and the image root given as they appear in the
// page (escaped).
inline std::string pageFrameHead(const std::string& titleHtml,
                                 const std::string& iconRootHtml = "/icons/tallro",
                                 const std::string& language = "en-US") {
  return "Content-type: text/html; charset=utf-8\nCache-Control: no-store\n"
         "Content-Security-Policy: frame-ancestors 'none'\n\n\n<html lang=\"" +
         language + "\">\n<head>\n<meta name=\"referrer\" content=\"no-referrer\">\n<title>" +
         titleHtml + "</title>\n<link rel=\"icon\" href=\"" + iconRootHtml +
         "/favicon.png\">\n</head>\n<body background=\"" + iconRootHtml +
         "/bg4.gif\" vlink=\"blue\">\n";
}

inline constexpr const char* PAGE_FRAME_TAIL = "</body>\n</html>\n";

// The error page's way back to the login page, with its image and label (and the
// label's lang, when it has one).
inline std::string errorLoginLink(const std::string& hrefHtml = "/login.html",
                                  const std::string& iconRootHtml = "/icons/tallro",
                                  const std::string& labelHtml = "Log In Again",
                                  const std::string& labelLanguage = "") {
  const std::string lang = labelLanguage.empty() ? "" : " lang=\"" + labelLanguage + "\"";
  return "<center>\n<a href=\"" + hrefHtml + "\">\n<IMG src=\"" + iconRootHtml +
         "/blogin.gif\" alt=\"" + labelHtml + "\"" + lang + " border=0></a>\n</center>\n";
}

// The whole error page: its title, the message (with the line breaks after
// it) and the login link, as the page shows them.
inline std::string errorPageText(const std::string& titleHtml, const std::string& messageHtml,
                                 const std::string& loginHtml = errorLoginLink(),
                                 const std::string& iconRootHtml = "/icons/tallro") {
  return pageFrameHead(titleHtml, iconRootHtml) +
         "<br><br><br><br><br><br><center><table border=1 bgcolor=white><tr><td>"
         "<h3>An error occurred processing your request:</h3>\n<h4>" +
         messageHtml + "</h4>" + loginHtml + "</td></tr></table></center>\n" + PAGE_FRAME_TAIL;
}

}  // namespace tallro::testing
