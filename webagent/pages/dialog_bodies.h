// The bodies of the dialog pages, called by the dialog frame
// (dialog_page_frame.h); each writes into the current reply stream and
// returns 0.
#pragma once

namespace tallro::webagent {

struct WebRequest;

int writeInBoxPage(WebRequest* request);
int genBrowsePage(WebRequest* request);
int genProxyPage(WebRequest* request);
int genGoToPage(WebRequest* request);
int genFindPage(WebRequest* request);
// Security, and with the session's Password branch the Password page.
int genSecurityPage(WebRequest* request);

}  // namespace tallro::webagent
