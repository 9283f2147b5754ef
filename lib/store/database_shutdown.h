// Freeing the whole database layer when a program ends.
#pragma once

namespace tallro {

// Frees every database domain record (the home domain's server connection
// closed first, unless it is a standalone copy), the list head, the installed
// domains table and the display classes. Nothing of the layer may be in use
// afterwards.
void dbshutdown();

}  // namespace tallro
