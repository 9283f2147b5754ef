// Feeds arbitrary text to the item text record reader, as a week file (head,
// then records up to the count line), whole from memory and from a stream,
// which must read alike: each record is read from memory first, which enters
// the names the main table lacks, so that the stream finds them. Whatever
// record it returns must write
// back to a text that reads again, and rewriting must settle on a fixed text
// within a few rounds: input lines may come in any order (names read before a
// J line belong to the caller's domain, the writer puts J first), and a
// completion stamped before the item's start is moved by AddTodoCompletion,
// first to the end, then to the start.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "runtime/logging.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_text_records.h"
#include "store/name_tables.h"

namespace {

// A main domain "home" with a few users and a second domain "far".
void setUpDomains() {
  using namespace tallro;
  dbdom* far = newdbdom("");
  setdbdomname(far, "far");
  initdbdoms(far);
  for (const char* name : {"zed", "bob"})
    setbit(far->allUsers.get(), adduserentry(name, "", "", ""));
  dbdom* home = newdbdom("");
  setdbdomname(home, "home");
  initdbdoms(home);
  for (const char* name : {"ann", "bob", "carl", "dora"}) {
    setbit(home->allUsers.get(), adduserentry(name, "", "", ""));
  }
}

std::string textOf(const tallro::Event* item) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* stream = open_memstream(&buffer, &size);
  tallro::writeEvText(stream, item, nullptr, tallro::filePrinter);
  std::fclose(stream);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

std::unique_ptr<tallro::Event> readOne(const std::string& text) {
  std::FILE* stream = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  if (stream == nullptr) std::abort();
  std::unique_ptr<tallro::Event> item = tallro::readEvText(stream, nullptr);
  std::fclose(stream);
  return item;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::FILE* sink = [] {
    std::FILE* f = std::fopen("/dev/null", "w");
    tallro::setLogStream(f);
    setUpDomains();
    return f;
  }();
  (void)sink;
  if (size == 0) return 0;
  std::string input(reinterpret_cast<const char*>(data), size);
  std::FILE* stream = fmemopen(input.data(), input.size(), "r");
  if (stream == nullptr) return 0;
  tallro::dbdom* caller = tallro::curdbdom();
  // The same text read whole from memory must give the same, call by call.
  std::string copy = input;
  tallro::WeekText memory(copy.data(), copy.data() + copy.size());
  tallro::TimeRange week = {{0x65501580, 0, 0}, {0x65594fff, 0, 0}};
  tallro::TimeRange memoryWeek = week;
  const int head = tallro::readWeekHeader(stream, &week);
  if (memory.readHeader(&memoryWeek) != head || memoryWeek.start.zone != week.start.zone ||
      memoryWeek.start.dst != week.start.dst || memoryWeek.end.zone != week.end.zone ||
      memoryWeek.end.dst != week.end.dst)
    std::abort();
  for (int records = 0; records < 64; ++records) {
    int memoryCount = -1;
    std::unique_ptr<tallro::Event> fromMemory = memory.readRecord(&memoryCount);
    if (tallro::curdbdom() != caller) std::abort();  // the domain always comes back
    const std::optional<std::string> raw = tallro::lastEvTextRecord();
    int count = -1;
    std::unique_ptr<tallro::Event> item = tallro::readEvText(stream, &count);
    if (tallro::curdbdom() != caller) std::abort();
    if ((item == nullptr) != (fromMemory == nullptr) || count != memoryCount ||
        raw != tallro::lastEvTextRecord())
      std::abort();
    if (item == nullptr) break;
    fromMemory->id = item->id;  // a record without an id line draws one
    if (textOf(fromMemory.get()) != textOf(item.get())) std::abort();
    std::string text = textOf(item.get());
    bool fixed = false;
    for (int round = 0; round < 4 && !fixed; ++round) {
      std::unique_ptr<tallro::Event> again = readOne(text);
      if (again == nullptr) std::abort();  // a written record always reads back
      std::string next = textOf(again.get());
      fixed = next == text;
      text = std::move(next);
    }
    if (!fixed) std::abort();
  }
  std::fclose(stream);
  return 0;
}
