#include "directory/user_info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store/current_domain.h"
#include "store/database_domains.h"
#include "testsupport/file_times.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_system_calls.h"
#include "testsupport/text_counts.h"
#include "testsupport/user_info_domain.h"

namespace tallro {
namespace {

using namespace testing;  // NOLINT: the fixture's user names

std::vector<int> recordUsers(const dbdom* d) {
  std::vector<int> users;
  for (int i = 0; i < d->userInfoCount; ++i) users.push_back(d->userInfos[i].user);
  return users;
}

// What the reader makes of a text, shown by the records and what the writer
// gives back.
TEST(UserInfoFileTest, ParsedTextWritesBackAs) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<int> users;
    std::string written;
  };
  const Case cases[] = {
      {"comments, leading blanks and a user no line of the list names, kept as it stands",
       "\n# note\n  \tsmith:\tpasswd=AbC\n nobody: passwd=x\r\n,gone:\tattributes=a\n",
       {SMITH},
       "\nsmith:\tpasswd=AbC\n nobody: passwd=x\r\n,gone:\tattributes=a\n"},
      {"a passwd with nothing after '=' stays empty",
       "smith:\tpasswd=\n",
       {SMITH},
       "\nsmith:\tpasswd=\n"},
      {"another key word makes an empty record",
       "carol:\tcolour=blue\n",
       {CAROL},
       "\ncarol:\tpasswd=\n"},
      {"later lines update the same record",
       "smith:\tpasswd=a\ncarol:\tattributes=x\nsmith:\tattributes=p,q\nsmith:\tpasswd=b\n",
       {SMITH, CAROL},
       "\nsmith:\tpasswd=b\nsmith:\tattributes=p,q\ncarol:\tpasswd=\ncarol:\tattributes=x\n"},
      {"blanks before the key word and the value",
       "smith: \t passwd= \tv1\n",
       {SMITH},
       "\nsmith:\tpasswd=v1\n"},
      {"CR LF line ends, last line without one",
       "smith:\tpasswd=v\r\ncarol:\tpasswd=w",
       {SMITH, CAROL},
       "\nsmith:\tpasswd=v\ncarol:\tpasswd=w\n"},
      {"a key is a login before it is a name",
       "alice:\tattributes=x\n",
       {BOB},
       "\nalice:\tpasswd=\nalice:\tattributes=x\n"},
      {"a login before a name also where it is one",
       "bob:\tattributes=x\n",
       {EVE},
       "\nbob:\tpasswd=\nbob:\tattributes=x\n"},
      {"a ',' key is a name only",
       ",alice:\tattributes=r\n,bob:\tattributes=s\n",
       {ALICE, BOB},
       "\n,alice:\tpasswd=\n,alice:\tattributes=r\nalice:\tpasswd=\nalice:\tattributes=s\n"},
      {"lines without ':' or '=' and a lone ','",
       "smith passwd=x\nsmith:passwd\n,:\tpasswd=x\n:\tpasswd=y\n",
       {},
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserInfoDomain domain;
    dbdom* d = domain.main();
    ParseUserInfo(d, c.text);
    EXPECT_EQ(recordUsers(d), c.users);
    EXPECT_EQ(UserInfoFileText(d), c.written);
  }
}

// A line can only ever apply to the user it was written for, also where one
// user's login is another's name or two users share a login.
TEST(UserInfoFileTest, KeysNeverNameAnotherUser) {
  struct Case {
    int user;
    const char* key;
  };
  const Case cases[] = {
      {SMITH, "smith"},                    // by login
      {BOB, "alice"},                      // by login, which is also a resource's name
      {ALICE, ",alice"},                   // the resource's name reads as bob's login
      {ADMIN, "admin"},  {ROOM, ",room"},  // no login: its name, marked
      {CAROL, "carol"},  {DUP, ",dup"},    // its login reads as smith, who has it first
      {EVE, "bob"},                        // its login is bob's name; logins come first
  };
  UserInfoDomain domain;
  CurrentDomainScope scope(domain.main());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(UserInfoKey(c.user).value_or("(none)"), c.key);
    EXPECT_EQ(UserInfoUserId(c.key), c.user);
  }
  EXPECT_EQ(UserInfoKey(-1), std::nullopt);
  EXPECT_EQ(UserInfoKey(99), std::nullopt);
  // A key without the mark is a login: one no login of the list has (that of
  // a user the list lacks now) names nobody, also where it is a user's name.
  for (const char* key : {"room", "dup", "nobody"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(UserInfoUserId(key), -1);
  }
}

TEST(UserInfoFileTest, EntryOfResourceNamedLikeALoginStaysWithTheResource) {
  UserInfoDomain domain;
  dbdom* d = domain.main();
  ASSERT_EQ(PutPasswdEntry(d, ALICE, "attributes", "projector", 0), 0);
  ASSERT_EQ(PutPasswdEntry(d, BOB, "attributes", "driver", 0), 0);
  EXPECT_EQ(domain.userinfo(),
            "\n,alice:\tpasswd=\n,alice:\tattributes=projector\n"
            "alice:\tpasswd=\nalice:\tattributes=driver\n");
  FreeUserInfoCache(d);  // as a fresh process reads it
  EXPECT_EQ(attributesOf(d, ALICE), "projector");
  EXPECT_EQ(attributesOf(d, BOB), "driver");
}

TEST(UserInfoFileTest, AttributesRoundTrip) {
  UserInfoDomain domain;
  dbdom* d = domain.main();
  ASSERT_EQ(PutPasswdEntry(d, SMITH, "attributes", "manager,fire warden", 0), 0);
  ASSERT_EQ(PutPasswdEntry(d, ROOM, "attributes", "projector", 0), 0);  // no login: ",name"
  EXPECT_EQ(domain.userinfo(),
            "\nsmith:\tpasswd=\nsmith:\tattributes=manager,fire warden\n"
            ",room:\tpasswd=\n,room:\tattributes=projector\n");
  struct stat st {};
  ASSERT_EQ(::stat(domain.userinfoPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  FreeUserInfoCache(d);
  std::string attributes;
  EXPECT_EQ(GetUserAttributes(d, SMITH, 1, &attributes), 1);
  EXPECT_EQ(attributes, "manager,fire warden");
  EXPECT_EQ(GetUserAttributes(d, CAROL, 0, &attributes), 0);
  EXPECT_EQ(GetUserAttributes(d, -1, 0, &attributes), 0);

  // Emptied attributes lose their line; the record stays.
  ASSERT_EQ(PutPasswdEntry(d, SMITH, "attributes", "", 0), 0);
  EXPECT_EQ(domain.userinfo(),
            "\nsmith:\tpasswd=\n,room:\tpasswd=\n,room:\tattributes=projector\n");
}

TEST(UserInfoFileTest, UserWithoutKeyIsRefusedAndNothingWritten) {
  UserInfoDomain domain;
  for (const int user : {-1, 99}) {
    SCOPED_TRACE(user);
    EXPECT_EQ(PutPasswdEntry(domain.main(), user, "attributes", "x", 0), -1);
  }
  EXPECT_FALSE(std::filesystem::exists(domain.userinfoPath()));
}

// A value that would not read back as stored (the reader skips blanks after
// '=') is refused and changes nothing.
TEST(UserInfoFileTest, ValueWithLeadingBlankIsRefused) {
  UserInfoDomain domain;
  dbdom* d = domain.main();
  ASSERT_EQ(PutPasswdEntry(d, SMITH, "attributes", "manager", 0), 0);
  const std::string before = domain.userinfo();
  for (const char* value : {" manager", "\tdriver"}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(PutPasswdEntry(d, SMITH, "attributes", value, 0), -1);
    EXPECT_EQ(domain.userinfo(), before);
    EXPECT_EQ(attributesOf(d, SMITH), "manager");
  }
}

// A failed write leaves the old file and the records as they were, and says so.
TEST(UserInfoFileTest, FailedWriteKeepsOldFileAndRecords) {
  struct Case {
    const char* name;
    SystemCalls calls;
  };
  Case cases[] = {{"disk full", {}}, {"fsync fails", {}}, {"rename refused", {}}};
  cases[0].calls.write = [](int, const void*, size_t) -> ssize_t { return failWith(ENOSPC); };
  cases[1].calls.fsync = [](int) { return failWith(EIO); };
  cases[2].calls.rename = [](const char*, const char*) { return failWith(EROFS); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserInfoDomain domain;
    dbdom* d = domain.main();
    ASSERT_EQ(PutPasswdEntry(d, SMITH, "attributes", "old", 0), 0);
    const std::string before = domain.userinfo();
    LogCapture log;
    {
      ScopedSystemCalls failing(c.calls);
      EXPECT_EQ(PutPasswdEntry(d, SMITH, "attributes", "new", 0), -1);
      EXPECT_EQ(PutPasswdEntry(d, CAROL, "attributes", "fresh", 0), -1);
    }
    EXPECT_EQ(domain.userinfo(), before);
    EXPECT_NE(log.text().find("PutPasswdEntry: cannot write out user info file"),
              std::string::npos);
    EXPECT_EQ(log.text().find("new"), std::string::npos);
    EXPECT_EQ(log.text().find("fresh"), std::string::npos);
    EXPECT_EQ(attributesOf(d, SMITH), "old");
    EXPECT_EQ(FindUserInfo(d, CAROL), nullptr);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(domain.path("db/database")))
      names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"userinfo"});  // no temporary file left
  }
}

// Records that could not be read are never written back as the file.
TEST(UserInfoFileTest, FailedReadIsAFailureNotAnEmptyTable) {
  UserInfoDomain domain;
  dbdom* d = domain.main();
  domain.setUserinfo("\nsmith:\tpasswd=\nsmith:\tattributes=kept\n");
  const std::string before = domain.userinfo();
  {
    SystemCalls calls;
    calls.stat = [](const char*, struct stat*) { return failWith(EIO); };
    ScopedSystemCalls failing(calls);
    std::string value;
    EXPECT_EQ(LoadUserInfo(d, nullptr), -1);
    EXPECT_EQ(GetUserAttributes(d, SMITH, 1, &value), -1);
    EXPECT_EQ(LookupStoredPassword(d, SMITH, 1, &value), -1);
    EXPECT_EQ(PutPasswdEntry(d, CAROL, "attributes", "x", 0), -1);
    EXPECT_EQ(FindUserInfoCached(d, SMITH), nullptr);
  }
  EXPECT_EQ(domain.userinfo(), before);

  // No plain file in its place fails the same way, whatever size it shows: a
  // directory (none on a ramfs) or a pipe is no empty table.
  struct Case {
    const char* name;
    bool pipe;  // else a directory
  } cases[] = {{"a directory", false}, {"a pipe", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(domain.userinfoPath());
    if (c.pipe) {
      ASSERT_EQ(::mkfifo(domain.userinfoPath().c_str(), 0600), 0);
    } else {
      std::filesystem::create_directory(domain.userinfoPath());
    }
    FreeUserInfoCache(d);
    EXPECT_EQ(LoadUserInfo(d, nullptr), -1);
    EXPECT_EQ(PutPasswdEntry(d, CAROL, "attributes", "x", 0), -1);
    const std::filesystem::file_status left = std::filesystem::status(domain.userinfoPath());
    EXPECT_EQ(left.type(),
              c.pipe ? std::filesystem::file_type::fifo : std::filesystem::file_type::directory);
  }
}

// A file another program is caught saving ends in a cut line, the lines past
// it missing: taken, a store wrote it back without them (carol's password
// lost for good) and a login found those users without a password. It is
// never taken nor written over, locally or through a server; once whole it
// is read again, whatever its time says.
TEST(UserInfoFileTest, AHalfSavedFileIsNeitherTakenNorWrittenOver) {
  const std::string whole = "\nsmith:\tpasswd=AbC\ncarol:\tpasswd=XyZ\ncarol:\tattributes=fire\n";
  const std::string cut = whole.substr(0, whole.find("XyZ") + 1);
  struct Case {
    const char* name;
    bool remote;
  } const cases[] = {{"read here", false}, {"read through the server", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserInfoDomain* server = nullptr;
    RemoteCalls calls;
    calls.RemReadArray = [&server](dbdom*, const std::string&) {
      RemoteAnswer<std::string> answer;
      answer.status = RemoteStatus::kAnswered;
      answer.value = server->userinfo();
      return answer;
    };
    UserInfoDomain domain(std::move(calls));
    server = &domain;
    dbdom* d = c.remote ? domain.another("calhost:2") : domain.main();
    domain.setUserinfo(whole);
    setMtime(domain.userinfoPath(), 1700000000);
    ASSERT_EQ(attributesOf(d, CAROL), "fire");
    domain.setUserinfo(cut);
    setMtime(domain.userinfoPath(), 1700000001);
    LogCapture log;
    std::string value;
    EXPECT_EQ(LookupStoredPassword(d, CAROL, 1, &value), -1);
    EXPECT_EQ(GetUserAttributes(d, CAROL, 1, &value), -1);
    if (!c.remote) {
      EXPECT_EQ(PutPasswdEntry(d, SMITH, "attributes", "x", 0), -1);
      EXPECT_EQ(domain.userinfo(), cut);
      EXPECT_EQ(testing::countOf(log.text(), "without its line feed"), 1u) << log.text();
    }
    domain.setUserinfo(whole);
    setMtime(domain.userinfoPath(), 1700000001);  // saved whole within the same second
    ASSERT_EQ(LookupStoredPassword(d, CAROL, 1, &value), 1);
    EXPECT_EQ(value, "XyZ");
    if (!c.remote) {
      ASSERT_EQ(PutPasswdEntry(d, SMITH, "attributes", "x", 0), 0);
      EXPECT_EQ(domain.userinfo(),
                "\nsmith:\tpasswd=AbC\nsmith:\tattributes=x\ncarol:\tpasswd=XyZ\n"
                "carol:\tattributes=fire\n");
    }
  }
}

TEST(UserInfoFileTest, MissingOrEmptyFileLoadsNothing) {
  UserInfoDomain domain;
  dbdom* d = domain.main();
  int changed = -1;
  EXPECT_EQ(LoadUserInfo(d, &changed), 0);
  EXPECT_EQ(changed, 0);
  std::string value;
  EXPECT_EQ(LookupStoredPassword(d, SMITH, 1, &value), 0);
  domain.setUserinfo("");
  EXPECT_EQ(LoadUserInfo(d, &changed), 0);
  EXPECT_EQ(changed, 0);
  domain.setUserinfo("smith:\tpasswd=\n");
  EXPECT_EQ(LoadUserInfo(d, &changed), 0);
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(LookupStoredPassword(d, SMITH, 0, &value), 1);
  EXPECT_EQ(value, "");  // recorded empty, not absent
  EXPECT_EQ(LoadUserInfo(d, &changed), 0);
  EXPECT_EQ(changed, 0);  // unchanged file: not read again
}

// Each local record reads the file for itself: a second record of the same
// database never takes the first one's read as its own and then writes the
// file from an empty table.
TEST(UserInfoFileTest, SecondLocalRecordReadsTheFileItself) {
  UserInfoDomain domain;
  ASSERT_EQ(PutPasswdEntry(domain.main(), SMITH, "attributes", "first", 0), 0);
  ASSERT_EQ(LoadUserInfo(domain.main(), nullptr), 0);
  dbdom* second = domain.another("");
  EXPECT_EQ(attributesOf(second, SMITH), "first");
  ASSERT_EQ(PutPasswdEntry(second, CAROL, "attributes", "second", 0), 0);
  EXPECT_EQ(domain.userinfo(),
            "\nsmith:\tpasswd=\nsmith:\tattributes=first\n"
            "carol:\tpasswd=\ncarol:\tattributes=second\n");
}

TEST(UserInfoFileTest, ResetStampMakesTheNextLoadReadAgain) {
  UserInfoDomain domain;
  dbdom* d = domain.main();
  const std::string path = domain.userinfoPath();
  domain.setUserinfo("smith:\tattributes=a\n");
  setMtime(path, 1700000000);
  ASSERT_EQ(attributesOf(d, SMITH), "a");
  domain.setUserinfo("smith:\tattributes=b\n");
  setMtime(path, 1700000000);  // changed within the same second
  int changed = 0;
  ASSERT_EQ(LoadUserInfo(d, &changed), 0);
  EXPECT_EQ(changed, 0);
  ResetUserInfoStamp();
  ASSERT_EQ(LoadUserInfo(d, &changed), 0);
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(attributesOf(d, SMITH), "b");
}

// A store reads the file first even when it changed within the second of the
// last read: another writer's entry is kept, not written over.
TEST(UserInfoFileTest, StoreKeepsAChangeMadeWithinTheSameSecond) {
  UserInfoDomain domain;
  dbdom* d = domain.main();
  domain.setUserinfo("smith:\tattributes=a\n");
  ASSERT_EQ(attributesOf(d, SMITH), "a");
  const std::string path = domain.userinfoPath();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  domain.setUserinfo("smith:\tattributes=b\n");
  setMtime(path, st.st_mtime);
  ASSERT_EQ(PutPasswdEntry(d, CAROL, "attributes", "c", 0), 0);
  EXPECT_EQ(domain.userinfo(),
            "\nsmith:\tpasswd=\nsmith:\tattributes=b\n"
            "carol:\tpasswd=\ncarol:\tattributes=c\n");
  EXPECT_EQ(attributesOf(d, SMITH), "b");
}

// A database on another host: read from and stored through its own server.
TEST(UserInfoFileTest, RemoteDomainGoesThroughItsServer) {
  std::vector<std::string> asked;
  std::vector<std::string> stored;
  bool answer = true;
  RemoteCalls calls;
  calls.RemReadArray = [&](dbdom* d, const std::string& name) {
    asked.push_back(d->host + " " + name);
    RemoteAnswer<std::string> reply;
    if (answer) {
      reply.status = RemoteStatus::kAnswered;
      reply.value = "\nsmith:\tpasswd=\nsmith:\tattributes=remote\n";
    }
    return reply;
  };
  calls.RemPutPasswdEntry = [&](dbdom* d, int user, const std::string& key, const char* value,
                                int flag) {
    stored.push_back(d->host + " " + std::to_string(user) + " " + key + " " +
                     (value ? value : "(null)") + " " + std::to_string(flag));
    return answer ? 0 : -1;
  };
  UserInfoDomain domain(std::move(calls));
  domain.setUserinfo("smith:\tattributes=local\n");
  dbdom* remote = domain.another("calhost:2");

  EXPECT_EQ(attributesOf(remote, SMITH), "remote");
  EXPECT_EQ(asked, std::vector<std::string>{"calhost:2 db/database/userinfo"});
  ASSERT_EQ(PutPasswdEntry(remote, SMITH, "attributes", "a,b", 0), 0);
  EXPECT_EQ(stored, std::vector<std::string>{"calhost:2 0 attributes a,b 0"});
  EXPECT_EQ(attributesOf(remote, SMITH), "a,b");
  EXPECT_EQ(domain.userinfo(), "smith:\tattributes=local\n");  // the local file is not touched

  answer = false;  // the server does not answer
  std::string value;
  EXPECT_EQ(GetUserAttributes(remote, SMITH, 1, &value), -1);
  EXPECT_EQ(PutPasswdEntry(remote, SMITH, "attributes", "c", 0), -1);
  EXPECT_EQ(attributesOf(remote, SMITH), "a,b");  // records as they were
}

}  // namespace
}  // namespace tallro
