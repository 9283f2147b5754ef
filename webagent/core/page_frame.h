// The frame of every page the web agent sends: the Content-type header, the
// head with the page's title, the body tag, and the closing tags. The page
// dispatcher writes the body in between; the error page uses the frame with
// no request.
#pragma once

#include <cstdint>
#include <string_view>

#include "webagent/core/markup.h"

namespace tallro::webagent {

struct DecodedRequest;

// The header line of every page: pages are UTF-8 and say so.
inline constexpr Markup PAGE_CONTENT_TYPE = "Content-type: text/html; charset=utf-8";
// The header lines after it. Links carry the session token: no cache may
// keep a page. No other site may show a page in a frame of its own, where a
// click meant for that site would land on a button of the calendar.
inline constexpr Markup PAGE_CACHE_CONTROL = "Cache-Control: no-store";
inline constexpr Markup PAGE_FRAME_POLICY = "Content-Security-Policy: frame-ancestors 'none'";

// The title of a page kind in the current language (catalogue set 53); a kind
// without a page of its own has the bare product title. Valid for the life of
// the process.
const char* pageTitle(std::int32_t kind);
// True when the catalogue of the session's language gives the kind's title:
// a catalogue that translates a page's title is taken to translate its text.
bool pageTitleTranslated(std::int32_t kind);
// The title of no page (set 52): the bare product title.
const char* bareTitle();
// The language of a page whose text is the built-in English.
inline constexpr const char* PAGE_LANGUAGE_ENGLISH = "en-US";
// The session's catalogue language as HTML names it ("en-US", "de", ...). A
// page says it only when its text comes in that language: the catalogues
// translate the images' labels, not the text of most pages.
const char* sessionPageLanguage();
// The language a text of the catalogue says itself in where the page's text is
// the built-in English: the session's when the catalogue gave `text` (it is
// not `english`, the default handed to catgets) in another language than
// English; else nullptr, nothing to mark.
const char* catalogueTextLanguage(const char* text, const char* english);
// The catalogue's text `text` (its English default `english`) as a message,
// escaped, in a span of its language when catalogueTextLanguage names one.
Markup catalogueMessage(const char* text, const char* english);

// Writes the frame's opening part into the current reply stream: the header
// lines (Content-type, Cache-Control, Content-Security-Policy) and the blank
// line that ends them, the head with the language of the page's text, the
// title (escaped: it is plain text) and the site icon, and the body tag with
// the background image; images come from the request's image root. With no
// request the title is that of no page (set 52).
void genPageHeader(const DecodedRequest* request, const char* language = PAGE_LANGUAGE_ENGLISH);
// The same with a title of the caller's (plain text).
void genTitledPageHeader(std::string_view title, const char* language = PAGE_LANGUAGE_ENGLISH);
// Writes the frame's closing tags.
void genPageFooter();

}  // namespace tallro::webagent
