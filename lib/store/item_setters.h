// Setters that fill an item record from the value texts of the item text
// reader. The numeric setters read a decimal number after optional blanks;
// they return 0, or -1 and leave the field unchanged when the text holds no
// number or one that does not fit the field.
#pragma once

#include "store/item_record.h"

namespace tallro {

// Every record of the chain gets the title; null clears it.
void evsettitle(Event* chain, const char* text);
// Null clears the database name.
void evsetdbname(Event* item, const char* text);
void evsetstart(Event* item, const TimeValue* value);
void evsetend(Event* item, const TimeValue* value);
// The value text is not looked at.
void evsetreminder(Event* item, const char* text);
void evsettodo(Event* item, const char* text);
int evsetpriority(Event* item, const char* text);
int evsetstate(Event* item, const char* text);  // xdbState
int evsetid(Event* item, const char* text);
int evsetmodified(Event* item, const char* text);
int evsetdeadline(Event* item, const char* text);
int evsetcreated(Event* item, const char* text);
int evsetseriesstart(Event* item, const char* text);
int evsetseriesend(Event* item, const char* text);
int scanint(const char* text, int* out);

// Add the user named by the text (in the current domain) to W, Y, N, X, R or
// C. A name not in the table adds nothing; "__ALL__" replaces the set by the
// current domain's users.
void evaddinvitee(Event* item, const char* name);
void evaddaccepted(Event* item, const char* name);
void evadddeclined(Event* item, const char* name);
void evadduninterested(Event* item, const char* name);
void evaddreader(Event* item, const char* name);
void evaddchanger(Event* item, const char* name);
// Owner := the id of the name; "__ALL__" gives OWNER_ALL, an unknown name -1.
void evsetownername(Event* item, const char* name);
// The id of the name in the current domain, also stored in *out.
int useridinto(const char* name, int* out);

}  // namespace tallro
