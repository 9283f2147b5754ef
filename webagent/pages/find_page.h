// The Find page's parts: the search criteria and, after the OK button
// "fd:dofind", the items of the effective user's calendar whose title holds
// the text, listed so that choosing one and pressing the view button opens it
// in the editor (query decoding's findSelection reads the list back).
#pragma once

#include <cstddef>

namespace tallro {
struct Event;
struct ItemList;
}  // namespace tallro

namespace tallro::webagent {

struct WebRequest;

// Room formatFindDate needs, the terminating NUL included.
inline constexpr std::size_t FIND_DATE_TEXT_SIZE = 40;

// The criteria table: kind, title text, start and end date. Returns 0.
int genFindCriteria(WebRequest* request);
// The three item-kind radio buttons, the form's kind checked. Returns 0.
int genFindType(WebRequest* request);
// Searches when the form asks for it and writes what was found. No more
// results are listed than the query decoder takes back (FIND_RESULT_MAX), so
// every listed one can be opened; a line says when more were found.
// Returns 0.
int genFindResults(WebRequest* request);
// The result list "fsl" with one hidden "hix" (id) and "hds" (listing date)
// per listed item, ended by a blank filler line; nothing for a null list.
void genFindResultList(WebRequest* request, const ItemList* list);
// The item's local start date as month/day/two-digit year ("2/13/98") into
// `out`, which holds FIND_DATE_TEXT_SIZE bytes; returns `out`.
char* formatFindDate(char* out, const Event* item);

}  // namespace tallro::webagent
