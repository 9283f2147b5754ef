/*
 * Checks the in-memory rolodex cards and the circular lists that hold them, from storing a field
 * to sorting, merging and searching. A list's head is itself a card, so a walk starts at the
 * head's next card and ends on coming back to it. A card has separate neighbours for its owner,
 * view and result links: it enters its owner list through `roloappend`, which takes the pointer
 * over, and can then also be put on a view and a result list without leaving the first. The tests
 * therefore build owner lists first and name the link whenever they look at another kind of list.
 */
#include "directory/rolodex_cards.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tallro {
namespace {

using Fields = std::vector<std::pair<std::uint32_t, std::string>>;

// Values go in through `setrolofield`, so they are trimmed and refused as for other callers. A
// refused value fails the test, but the card still comes back, without that field. The default
// state and owner are those of a new card.
std::unique_ptr<RolodexCard> card(const Fields& fields, std::uint8_t state = 0,
                                  std::int16_t owner = -1) {
  std::unique_ptr<RolodexCard> c = newrolo();
  for (const auto& [id, value] : fields) EXPECT_NE(setrolofield(c.get(), id, value), nullptr);
  c->state = state;
  c->owner = owner;
  return c;
}

// The first value of each card, in list order through `link`.
std::vector<std::string> firstValues(const RolodexCard* head, int link = ROLO_OWNER_LINK) {
  // `link` must be the one the cards were put on this list with; the default fits `roloappend`. An
  // empty list gives an empty vector, and a card without fields gives an empty string.
  std::vector<std::string> values;
  for (const RolodexCard* c = head->next(link); c != head; c = c->next(link))
    values.push_back(c->fields.empty() ? "" : c->fields[0].value);
  return values;
}

TEST(RolodexCards, NewCardIsEmptyAndOnNoList) {
  std::unique_ptr<RolodexCard> c = newrolo();
  for (int link = 0; link < ROLO_LINK_COUNT; ++link) EXPECT_TRUE(c->lone(link));
  EXPECT_EQ(c->state, 0);
  EXPECT_EQ(c->fieldCount(), 0);
  EXPECT_EQ(c->owner, -1);
  EXPECT_EQ(c->stamp, 0x80000000u);
}

// A value is refused when its file form would read back differently. For example, "a\r\nb" would
// be written with a carriage return before a line feed, which the reader drops, so "a\nb" would
// come back.
TEST(RolodexCards, SetFieldTrimsReplacesAndRefusesWhatAFileCannotGiveBack) {
  struct Case {
    const char* name;
    // A `std::string`, because the NUL case needs its explicit length of 3; a C string would end
    // at the NUL and pass as "a".
    std::string value;
    const char* stored;  // nullptr: nothing stored
  } cases[] = {
      {"trimmed at both ends", " \tAnn Lee \t", "Ann Lee"},
      {"quotes and separators", "\"O'Hara\" #1: a\tb", "\"O'Hara\" #1: a\tb"},
      {"carriage return inside a line", "a\rb", "a\rb"},
      {"further line led by a tab", "a\n\tb", "a\n\tb"},
      {"empty", "", nullptr},
      {"blanks only", " \t ", nullptr},
      {"NUL", std::string("a\0b", 3), nullptr},
      {"carriage return ending a line", "a\r\nb", nullptr},
      {"carriage return at the end", "a\r", nullptr},
      {"leading colon", ":-)", nullptr},
      {"further line led by a blank", "a\n  b", nullptr},
      {"lone line feed", "\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<RolodexCard> k = newrolo();
    const std::string* stored = setrolofield(k.get(), 7, c.value);
    if (c.stored == nullptr) {
      EXPECT_EQ(stored, nullptr);
      // A refusal must not leave an empty field behind.
      EXPECT_EQ(k->fieldCount(), 0);
    } else {
      ASSERT_NE(stored, nullptr);
      EXPECT_EQ(*stored, c.stored);
      EXPECT_EQ(k->fields.at(0).value, c.stored);
    }
  }

  // Setting ids 3, 1, 3 leaves two fields with 3 still in front: a known id is replaced in place,
  // and the fields keep the order in which they were first set.
  std::unique_ptr<RolodexCard> k = newrolo();
  ASSERT_NE(setrolofield(k.get(), 3, "first"), nullptr);
  ASSERT_NE(setrolofield(k.get(), 1, "other"), nullptr);
  ASSERT_NE(setrolofield(k.get(), 3, "second"), nullptr);
  ASSERT_EQ(k->fieldCount(), 2);
  EXPECT_EQ(k->fields[0].id, 3u);
  EXPECT_EQ(k->fields[0].value, "second");
  EXPECT_EQ(setrolofield(k.get(), 3, "\r"), nullptr);
  EXPECT_EQ(k->fields[0].value, "second") << "a refused value leaves the field alone";
}

TEST(RolodexCards, A256thFieldIsRefused) {
  std::unique_ptr<RolodexCard> k = newrolo();
  // Ids 0 to 254 fill the card with 255 fields. Id 255 would be one more and is refused, while
  // replacing id 254 adds none and still works.
  for (std::uint32_t id = 0; id < 255; ++id) ASSERT_NE(setrolofield(k.get(), id, "v"), nullptr);
  EXPECT_EQ(setrolofield(k.get(), 255, "v"), nullptr);
  EXPECT_EQ(k->fieldCount(), 255);
  EXPECT_NE(setrolofield(k.get(), 254, "replaced"), nullptr) << "an existing field still changes";
}

TEST(RolodexCards, OrderByFieldIdThenValueThenLength) {
  struct Case {
    const char* name;
    Fields a;
    Fields b;
    int fold;
    // The result of comparing a with b; the swapped call must give the opposite sign. Id
    // 0x80000000 is negative as a signed number and so sorts before 1. Without folding, "ann"
    // follows "Bob" because lower-case letters have higher codes; with folding it comes first.
    int want;
  } cases[] = {
      {"smaller id first", {{1, "z"}}, {{2, "a"}}, 0, -1},
      {"ids compare signed", {{0x80000000u, "a"}}, {{1, "a"}}, 0, -1},
      {"value decides", {{1, "Ann"}}, {{1, "Bob"}}, 0, -1},
      {"case counts without folding", {{1, "ann"}}, {{1, "Bob"}}, 0, 1},
      {"folding ignores case", {{1, "ann"}}, {{1, "Bob"}}, 1, -1},
      {"folded equal", {{1, "ANN"}}, {{1, "ann"}}, 1, 0},
      {"second field decides", {{1, "Ann"}, {3, "b"}}, {{1, "Ann"}, {3, "a"}}, 0, 1},
      {"fewer fields first", {{1, "Ann"}}, {{1, "Ann"}, {2, "x"}}, 0, -1},
      {"no fields equal anything", {}, {{1, "Ann"}}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<RolodexCard> a = card(c.a);
    std::unique_ptr<RolodexCard> b = card(c.b);
    EXPECT_EQ(cmprolo(a.get(), b.get(), c.fold), c.want);
    EXPECT_EQ(cmprolo(b.get(), a.get(), c.fold), -c.want);
  }
  // Same fields and state but owners 4 and 5: the cards match, yet are not equal. Matching ignores
  // the owner but not the state, as the change to `b->state` then shows.
  std::unique_ptr<RolodexCard> a = card({{1, "Ann"}}, 2, 4);
  std::unique_ptr<RolodexCard> b = card({{1, "Ann"}}, 2, 5);
  EXPECT_EQ(matchrolo(a.get(), b.get(), 0), 1);
  EXPECT_EQ(equalrolo(a.get(), b.get(), 0), 0);
  b->state = 0;
  EXPECT_EQ(matchrolo(a.get(), b.get(), 0), 0);
}

TEST(RolodexCards, SortKeepsEqualCardsInTheirOrder) {
  // The three spellings of Ann compare equal under folding, so they must stay in the order they
  // were appended. A case-sensitive sort would put "ANN" first.
  RoloList list = newrololist();
  for (const char* name : {"carl", "Ann", "bob", "ann", "ANN"})
    roloappend(list.get(), card({{1, name}}));
  EXPECT_EQ(isrololistsorted(list.get()), 0);
  sortrololist(list.get());
  EXPECT_EQ(isrololistsorted(list.get()), 1);
  EXPECT_EQ(firstValues(list.get()),
            (std::vector<std::string>{"Ann", "ann", "ANN", "bob", "carl"}));
}

TEST(RolodexCards, DuplicateIsDeepAndUnlinked) {
  RoloList list = newrololist();
  std::unique_ptr<RolodexCard> original = card({{1, "Ann"}, {3, "a\nb"}}, 2, 7);
  original->stamp = 1234;
  // Taken before the move below, which leaves `original` empty; the card itself lives on in the
  // list.
  RolodexCard* onList = original.get();
  roloappend(list.get(), std::move(original));
  std::unique_ptr<RolodexCard> copy = duprolo(onList);
  EXPECT_TRUE(copy->lone());
  EXPECT_EQ(copy->state, 2);
  EXPECT_EQ(copy->owner, 7);
  EXPECT_EQ(copy->stamp, 1234u);
  EXPECT_EQ(equalrolo(copy.get(), onList, 0), 1);
  // Changing the copy shows that the two cards share no field storage.
  copy->fields[0].value = "changed";
  EXPECT_EQ(onList->fields[0].value, "Ann");
  EXPECT_EQ(duprolo(nullptr), nullptr);
}

TEST(RolodexCards, FreeingACardTakesItOffEveryList) {
  RoloList list = newrololist();
  RoloList view = newrololist();
  RoloList result = newrololist();
  roloappend(list.get(), card({{1, "Ann"}}));
  roloappend(list.get(), card({{1, "Bob"}}));
  RolodexCard* ann = list->next();
  rololink(ann, view.get(), ROLO_VIEW_LINK);
  rololink(ann, result.get(), ROLO_RESULT_LINK);
  // `ann` dangles after this call, so the checks below look only at the list heads.
  freerolo(ann);
  EXPECT_EQ(rolocount(list.get()), 1);
  EXPECT_TRUE(view->lone(ROLO_VIEW_LINK));
  EXPECT_TRUE(result->lone(ROLO_RESULT_LINK));
}

// A user's view: own cards, then the shared list's qualifying cards merged in
// order without a card twice.
TEST(RolodexCards, MergeTakesQualifyingCardsInOrderOnce) {
  constexpr std::int16_t kUser = 3;
  RoloList own = newrololist();
  roloappend(own.get(), card({{1, "Bob"}}, 0, kUser));
  roloappend(own.get(), card({{1, "Dan"}}, 0, kUser));
  RoloList shared = newrololist();
  roloappend(shared.get(), card({{1, "Ann"}}, ROLO_STATE_PUBLIC, ROLO_SHARED_OWNER));
  roloappend(shared.get(), card({{1, "Bob"}}, ROLO_STATE_PUBLIC, ROLO_SHARED_OWNER));
  roloappend(shared.get(), card({{1, "Cid"}}, 0, kUser));
  roloappend(shared.get(), card({{1, "Eve"}}, 0, 9));
  roloappend(shared.get(), card({{1, "Fay"}}, ROLO_STATE_PUBLIC, ROLO_SHARED_OWNER));

  struct Case {
    const char* name;
    // Chooses which cards of the shared list qualify. The shared owner's number lets in Ann, Bob
    // and Fay; 3 lets in only Cid. Eve, not public and owned by 9, qualifies for neither. Bob
    // shows twice in the first case because the user's Bob and the shared Bob are two different
    // cards.
    int filter;
    std::vector<std::string> want;
  } cases[] = {
      {"public cards", ROLO_SHARED_OWNER, {"Ann", "Bob", "Bob", "Dan", "Fay"}},
      {"the user's cards in the shared list", kUser, {"Bob", "Cid", "Dan"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The view only links cards that `own` and `shared` hold. The next case uses the same cards,
    // so they are taken off the view link at the end of each round.
    RoloList view = newrololist();
    ASSERT_EQ(mergerololists(view.get(), own.get(), kUser), view.get());
    ASSERT_EQ(mergerololists(view.get(), shared.get(), c.filter), view.get());
    EXPECT_EQ(firstValues(view.get(), ROLO_VIEW_LINK), c.want);
    // Merging the same list again adds nothing.
    mergerololists(view.get(), shared.get(), c.filter);
    EXPECT_EQ(firstValues(view.get(), ROLO_VIEW_LINK), c.want);
    while (!view->lone(ROLO_VIEW_LINK)) rolounlink(view->next(ROLO_VIEW_LINK), ROLO_VIEW_LINK);
  }
  EXPECT_EQ(mergerololists(nullptr, own.get(), kUser), own.get());
}

TEST(RolodexCards, InsertInAPlainListReplacesTheMatchingCard) {
  RoloList owner = newrololist();
  roloappend(owner.get(), card({{1, "Ann"}}));
  roloappend(owner.get(), card({{1, "Cid"}}));
  roloappend(owner.get(), card({{1, "Bob"}}));
  // These pointers follow the order of appending, Ann, Cid, Bob, which is deliberately unsorted,
  // so the order seen in the view comes from `insertrolo`.
  RolodexCard* ann = owner->next();
  RolodexCard* cid = ann->next();
  RolodexCard* bob = cid->next();
  RoloList view = newrololist();
  insertrolo(view.get(), cid, nullptr);
  // The result is the card that now follows the inserted one.
  EXPECT_EQ(insertrolo(view.get(), ann, nullptr), cid);
  EXPECT_EQ(firstValues(view.get(), ROLO_VIEW_LINK), (std::vector<std::string>{"Ann", "Cid"}));
  // A separate card with Ann's content: the card to replace is found by matching, not by its
  // address. Ann leaves the view and Bob takes his sorted place before Cid.
  std::unique_ptr<RolodexCard> oldAnn = card({{1, "Ann"}});
  insertrolo(view.get(), bob, oldAnn.get());
  EXPECT_EQ(firstValues(view.get(), ROLO_VIEW_LINK), (std::vector<std::string>{"Bob", "Cid"}));
}

TEST(RolodexCards, SearchMatchesEveryQueryField) {
  RoloList owner = newrololist();
  roloappend(owner.get(), card({{1, "Ann Lee"}, {3, "Oak Street"}}));
  roloappend(owner.get(), card({{1, "Leeann Ray"}, {3, "Elm Street"}}));
  roloappend(owner.get(), card({{1, "Bob Lee"}}));
  RoloList view = newrololist();
  EXPECT_EQ(moverolocards(view.get(), owner.get()), 0) << "an owner list is no view";
  // The walk follows the owner link while `rololink` sets the view link, so linking a card does
  // not disturb the loop.
  for (RolodexCard* c = owner->next(); c != owner.get(); c = c->next())
    rololink(c, view.get(), ROLO_VIEW_LINK);

  struct Case {
    const char* name;
    // A card is found only if it satisfies each field of the query. With "Lee" in field 1 and
    // "Elm" in field 3, Ann Lee fails on Oak Street and Bob Lee has no field 3, which leaves
    // Leeann Ray. Whole-word search also drops her for "lee", since there it is only part of a
    // word.
    Fields query;
    int mode;
    int wholeWord;
    std::vector<std::string> want;
  } cases[] = {
      {"substring", {{1, "n Lee"}}, 0, 0, {"Ann Lee"}},
      {"lower case", {{1, "lee"}}, 1, 0, {"Ann Lee", "Leeann Ray", "Bob Lee"}},
      {"whole word", {{1, "lee"}}, 1, 1, {"Ann Lee", "Bob Lee"}},
      {"every field", {{1, "Lee"}, {3, "Elm"}}, 0, 0, {"Leeann Ray"}},
      {"missing field", {{5, "x"}}, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoloList result = newrololist();
    std::unique_ptr<RolodexCard> query = card(c.query);
    // Starts at -1 so that a search finding nothing must still store its 0.
    int count = -1;
    EXPECT_EQ(searchrololist(view.get(), result.get(), query.get(), c.mode, c.wholeWord, &count),
              result.get());
    EXPECT_EQ(firstValues(result.get(), ROLO_RESULT_LINK), c.want);
    EXPECT_EQ(count, static_cast<int>(c.want.size()));
    EXPECT_EQ(rolocount(view.get(), ROLO_VIEW_LINK), 3) << "the view keeps its cards";
  }
  RoloList all = newrololist();
  // Unlike the owner list refused above, a view is accepted: its three cards arrive on the result
  // link, and the call returns their number.
  EXPECT_EQ(moverolocards(all.get(), view.get()), 3);
  EXPECT_EQ(rolocount(all.get(), ROLO_RESULT_LINK), 3);
}

}  // namespace
}  // namespace tallro
