// The permission file "dat.perm" of a database: every record of the domain's
// permission table in the item text record form, each part of a record chain
// after an empty line (O line for the first part, J line for a linked
// database's part, B and F lines for the working day, then the W, R, C, Y, N
// and X sets). The names of a part are those of its database when that is
// known here, else those of the current one, as the reader takes them; a part
// of a database not known here keeps its J line. A user the list marks '-' or
// lacks has no row: his own chain and his name in another's own part are kept
// as read and written back with the table, so that he has them again when his
// line is back. The server owns the file; clients reach it through the server.
#pragma once

#include <cstdint>
#include <string>

namespace tallro {

struct dbdom;
struct Event;

// The resolved path of the database's permission file.
std::string datPermPath();

// Brings the domain's table up to date: a remote domain asks its server (and
// for working hours when the server computes permissions; a fetch that was not
// answered keeps the working hours it had); a local domain
// reads the file again when its modification time moved past the remembered
// one. *changed becomes 1 when the local file was read again, else 0. A file
// that is there but cannot be read is logged, keeps the table, is tried again
// at the next load and, until a load reads it, is not written over (putDats).
void LoadDatPerms(dbdom* d, int* changed, std::int32_t user);
// Replaces the table by the file's records: 0, or -1 (errno set) when the file
// cannot be opened or a read fails, leaving the table as it was.
int readDats(dbdom* d, const std::string& path);
// The table in the permission-file form.
std::string datFileText(dbdom* d);
// Length in bytes of a record chain in the permission-file form; 0 for a
// record without an owner, which is never stored.
std::int64_t datRecordLength(const Event* record);
// Writes the table to `path` (through a new file renamed into place): 0, or
// -1 when it cannot be written or comes out empty.
int writeDats(dbdom* d, const std::string& path);
// 1 when a new file of `path`'s size may replace the old one (it did not
// shrink below 80 percent of the expected size), else 0.
int checkDatFileSize(dbdom* d, const std::string& path);
// Replaces the file by the table: 0, or -1 when nothing was stored (no table,
// a table not known to be complete, file not writable, write failed, refused
// by the size check); the old file is then left whole and the next load reads
// it again, so that the file on disk stays authoritative. A refused size also
// drops the table. A table is not known to be complete after a load that could
// not read the stored file and after a refused size, until a load reads the
// file again: until then no save writes over a stored file.
int putDats(dbdom* d, const std::string& path);
// Stores the table: a remote domain sends the effective user's record to its
// server; a local one writes the file. 0, or -1 when the change was not
// stored (also when the server's re-read of a file changed behind its back
// replaced the unsaved table); kChangeUnanswered (store/item_changes.h) when
// the server was sent the record and never answered.
int SaveDatPerms(dbdom* d);
// 1 for a remote domain; else 1 when the file is missing or empty or its
// owner-write bit is set.
int DatPermWritable(dbdom* d);
// Stores one record received from a client: a file changed meanwhile is read
// first, so that the record is added to what is on disk, then the record is
// added and the file written. 0, or -1 when not stored, also for a record the
// file would not give back as it came (an owner that is not OWNER_ALL or a
// user, a set member that is no user of its part's database, a database name
// that is not one line, a working day with one of its times unset).
int StoreReceivedDat(dbdom* d, const Event* record);

// Forgets what the domain's file held for users the list marks '-' or lacks;
// FreeDats calls it with the table it goes with.
void ForgetUnlistedDats(const dbdom* d);

// Forgets the remembered modification time, so that the next load reads the
// file again; used after a database's cache is emptied.
void ResetDatPermStamp();

// Test seam: forget the remembered modification time.
void resetDatFileStateForTesting();

}  // namespace tallro
