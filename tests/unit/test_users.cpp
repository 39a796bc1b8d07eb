// Users: users-file texts in, users or a failure naming the line out;
// credential checks; loading from a path; and no password in any text the
// unit makes.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "socks5/users.hpp"
#include "test_util.hpp"

namespace socks5 {
namespace {

// Every password in these tables contains this, so a failure text can be
// checked for not quoting one.
constexpr const char* kSecret = "Zq7";

struct FileCase {
  const char* name;
  std::string text;
  std::vector<std::string> users;  // names, sorted, on success
  // Pairs that must then check out.
  std::vector<std::pair<std::string, std::string>> valid;
  const char* failure = nullptr;  // the exact failure text
};

TEST(ParseUsers, Table) {
  const std::string n255(255, 'n'), p255 = std::string(252, 'p') + kSecret;
  const std::vector<FileCase> cases = {
      {"one user", "alice:Zq7-a\n", {"alice"}, {{"alice", "Zq7-a"}}},
      {"no newline at the end", "alice:Zq7-a", {"alice"}, {{"alice", "Zq7-a"}}},
      {"a password with colons", "bob:Zq7:b:c:\n", {"bob"}, {{"bob", "Zq7:b:c:"}}},
      {"comments, blank lines and CRLF",
       "# users\r\n\r\nalice:Zq7-a\r\n   \n\t\n#bob:old\nbob:Zq7 b\r\n",
       {"alice", "bob"},
       {{"alice", "Zq7-a"}, {"bob", "Zq7 b"}}},
      {"spaces belong to name and password", " alice:Zq7 \n", {" alice"}, {{" alice", "Zq7 "}}},
      {"255-byte name and password", n255 + ":" + p255 + "\n", {n255}, {{n255, p255}}},
      {"a CR inside a line is kept", "carol:Zq7\rx\n", {"carol"}, {{"carol", "Zq7\rx"}}},
      {"empty file", "", {}, {}},
      {"only comments", "# nobody yet\n\n", {}, {}},
      {"no colon", "aliceZq7\n", {}, {},
       "users file users.txt, line 1: expected name:password, but the line has no ':'"},
      {"no colon, counted past comments and CRLF lines", "# x\r\nalice:Zq7\r\n\r\nbobZq7\r\n", {},
       {}, "users file users.txt, line 4: expected name:password, but the line has no ':'"},
      {"empty name", ":Zq7\n", {}, {}, "users file users.txt, line 1: the user name is empty"},
      {"empty password", "alice:\n", {}, {}, "users file users.txt, line 1: the password is empty"},
      {"empty password before a CRLF", "alice:\r\n", {}, {},
       "users file users.txt, line 1: the password is empty"},
      {"256-byte name", std::string(256, 'n') + ":Zq7\n", {}, {},
       "users file users.txt, line 1: the user name is longer than 255 bytes"},
      {"256-byte password", "alice:" + p255 + "x\n", {}, {},
       "users file users.txt, line 1: the password is longer than 255 bytes"},
      {"a name twice", "alice:Zq7-1\nbob:Zq7-2\nalice:Zq7-3\n", {}, {},
       "users file users.txt, line 3: the user name was already given on line 1"},
      {"indented comment is a line like any other", "  # Zq7 note\n", {}, {},
       "users file users.txt, line 1: expected name:password, but the line has no ':'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [users, err] = ParseUsers(c.text, "users.txt");
    if (c.failure) {
      EXPECT_EQ(err.message(), c.failure);
      EXPECT_EQ(err.message().find(kSecret), std::string::npos) << "a password leaked";
      EXPECT_TRUE(users.Empty());
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(users.Names(), c.users);
    for (const auto& [name, password] : c.valid) EXPECT_TRUE(users.Check(name, password)) << name;
  }
}

TEST(Users, CheckTable) {
  Users users;
  const std::string long255(255, 'L');
  ASSERT_FALSE(users.Add("alice", "Zq7-alice"));
  ASSERT_FALSE(users.Add("bob", "b:o:b"));
  ASSERT_FALSE(users.Add("long", long255));
  struct CheckCase {
    const char* what;
    std::string name, password;
    bool ok;
  };
  const std::vector<CheckCase> cases = {
      {"right", "alice", "Zq7-alice", true},
      {"right, with colons", "bob", "b:o:b", true},
      {"right, 255 bytes", "long", long255, true},
      {"wrong", "alice", "Zq7-alicf", false},
      {"a prefix of it", "alice", "Zq7-alic", false},
      {"longer", "alice", "Zq7-alice ", false},
      {"other case", "alice", "ZQ7-ALICE", false},
      {"another user's", "alice", "b:o:b", false},
      {"empty", "alice", "", false},
      {"with a NUL behind it", "alice", std::string("Zq7-alice\0", 10), false},
      {"256 bytes that start right", "long", long255 + "L", false},
      {"name in other case", "Alice", "Zq7-alice", false},
      {"name with a space", "alice ", "Zq7-alice", false},
      {"unknown name", "mallory", "Zq7-alice", false},
      {"unknown name, empty password", "mallory", "", false},
      {"empty name, empty password", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(users.Check(c.name, c.password), c.ok);
  }
  // The sub-negotiation hands over byte sequences.
  const ByteSeq name = test::S("alice"), right = test::S("Zq7-alice"), wrong = test::S("nope");
  EXPECT_TRUE(users.Check(ByteView(name), ByteView(right)));
  EXPECT_FALSE(users.Check(ByteView(name), ByteView(wrong)));
}

TEST(Users, AddRefusesWithoutAdding) {
  Users users;
  ASSERT_FALSE(users.Add("alice", "Zq7-1"));
  struct AddCase {
    std::string name, password;
    const char* failure;
  };
  const std::vector<AddCase> cases = {
      {"", "Zq7", "the user name is empty"},
      {std::string(256, 'n'), "Zq7", "the user name is longer than 255 bytes"},
      {"carol", "", "the password is empty"},
      {"carol", std::string(256, 'p'), "the password is longer than 255 bytes"},
      {"alice", "Zq7-2", "the user name is already taken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    EXPECT_EQ(users.Add(c.name, c.password).message(), c.failure);
  }
  EXPECT_EQ(users.Names(), std::vector<std::string>{"alice"});
  EXPECT_TRUE(users.Check("alice", "Zq7-1"));  // not replaced
}

TEST(Users, FormattingShowsNamesOnly) {
  Users users;
  ASSERT_FALSE(users.Add("bob", "Zq7-b"));
  ASSERT_FALSE(users.Add("alice", "Zq7-a"));
  EXPECT_EQ(fmt::format("{}", users), "users{alice, bob}");
}

// A file of its own under the system's temporary folder, removed afterwards.
class UsersFile : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("socks5-users-{}-{}", info->name(), static_cast<const void*>(this));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string Write(const std::string& name, const std::string& text) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  std::filesystem::path dir_;
};

TEST_F(UsersFile, LoadsAFile) {
  const std::string path = Write("users", "# proxy users\r\nalice:Zq7 a\r\nbob:Zq7:b\r\n");
  auto [users, err] = LoadUsers(path);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(users.Names(), (std::vector<std::string>{"alice", "bob"}));
  EXPECT_TRUE(users.Check("bob", "Zq7:b"));
}

TEST_F(UsersFile, FailuresNameTheFileAndTheReason) {
  const std::string bad = Write("bad", "alice:Zq7\nbob\n");
  auto [u1, e1] = LoadUsers(bad);
  EXPECT_EQ(e1.message(), "users file " + bad +
                              ", line 2: expected name:password, but the line has no ':'");

  const std::string missing = (dir_ / "absent").string();
  auto [u2, e2] = LoadUsers(missing);
  EXPECT_EQ(e2.message(), "users file " + missing + ": " +
                              std::generic_category().message(ENOENT));

  // A folder cannot be read as a file (the reason's words are the system's).
  const std::string folder = dir_.string();
  auto [u3, e3] = LoadUsers(folder);
  ASSERT_TRUE(e3);
  EXPECT_EQ(e3.message().rfind("users file " + folder + ": ", 0), 0u) << e3.message();
  EXPECT_GT(e3.message().size(), ("users file " + folder + ": ").size());
}

}  // namespace
}  // namespace socks5
