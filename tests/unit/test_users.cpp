// Users: users-file texts in, users or a failure naming the line out;
// credential checks; loading from a path; and no password in any text the
// unit makes.
#include <chrono>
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

// One row for ParseUsers. A row with a failure text must yield exactly that text and no users, and
// its users and valid fields are not looked at. A row without one must parse and then satisfy both
// fields.
struct FileCase {
  const char* name;
  std::string text;
  std::vector<std::string> users;  // names, sorted, on success
  // Pairs that must then check out.
  std::vector<std::pair<std::string, std::string>> valid;
  // Null marks a row that has to parse, so rows for good files can end after their valid pairs.
  const char* failure = nullptr;  // the exact failure text
};

// A name and password put to a table, and what the table must answer.
template <typename Answer>
struct Attempt {
  // Shown through SCOPED_TRACE when the row fails, since the loop's own line would not tell which
  // row it was.
  const char* what;
  std::string name, password;
  // A bool for rows put to Check, a QuickVerdict for rows put to QuickCheck.
  Answer answer;
};

TEST(ParseUsers, Table) {
  // The password is 252 letters and the three of kSecret, 255 bytes in all, the longest accepted.
  // Because the secret is inside it, the 256-byte row made by adding an "x" can still show a leak
  // in its failure text.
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
    // The text is passed in directly. The second argument is only the name that the failure texts
    // quote.
    auto [users, err] = ParseUsers(c.text, "users.txt");
    if (c.failure) {
      EXPECT_EQ(err.message(), c.failure);
      EXPECT_EQ(err.message().find(kSecret), std::string::npos) << "a password leaked";
      EXPECT_TRUE(users.Empty());
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(users.Names(), c.users);
    // The names alone cannot show where a password starts or ends. Checking the pair does: for
    // "bob:Zq7:b:c:" the password must be "Zq7:b:c:", later colons included.
    for (const auto& [name, password] : c.valid) EXPECT_TRUE(users.Check(name, password)) << name;
  }
}

// Checks plain passwords only, in a table filled through Add, so a failure here points at the
// comparison and not at the parser.
TEST(Users, CheckTable) {
  Users users;
  // The longest password Add accepts. One of the rows appends a 256th byte to it, which catches a
  // comparison that stops at 255 bytes or at the stored length.
  const std::string long255(255, 'L');
  ASSERT_FALSE(users.Add("alice", "Zq7-alice"));
  ASSERT_FALSE(users.Add("bob", "b:o:b"));
  ASSERT_FALSE(users.Add("long", long255));
  // Near misses around the stored pairs, in length, case and trailing bytes. The NUL row gives its
  // string an explicit length of 10, nine characters and the NUL; without the length the string
  // would end at the NUL and equal the right password.
  const std::vector<Attempt<bool>> cases = {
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
    // An unknown name gets the same plain false as a wrong password, so the caller cannot tell the
    // two apart from this answer.
    EXPECT_EQ(users.Check(c.name, c.password), c.answer);
  }
  // The sub-negotiation hands over byte sequences.
  const ByteSeq name = test::S("alice"), right = test::S("Zq7-alice"), wrong = test::S("nope");
  // One pass and one refusal, so that a byte form giving the same answer to everything would be
  // caught.
  EXPECT_TRUE(users.Check(ByteView(name), ByteView(right)));
  EXPECT_FALSE(users.Check(ByteView(name), ByteView(wrong)));
}

// Add and ParseUsers share the limits on names and passwords, but Add reports the bare reason,
// without file or line. For a duplicate the wording differs as well: Add says the name is taken,
// while ParseUsers names the line that gave it first.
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
  // The rows run against the same table on purpose: an entry wrongly added by one of them stays
  // there and shows up in Names after the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    EXPECT_EQ(users.Add(c.name, c.password).message(), c.failure);
  }
  EXPECT_EQ(users.Names(), std::vector<std::string>{"alice"});
  EXPECT_TRUE(users.Check("alice", "Zq7-1"));  // not replaced
}

// The exact text is compared, so a password anywhere in it would fail the test. Bob is added
// before alice but printed after her, because names come out sorted and not in the order of
// adding.
TEST(Users, FormattingShowsNamesOnly) {
  Users users;
  ASSERT_FALSE(users.Add("bob", "Zq7-b"));
  ASSERT_FALSE(users.Add("alice", "Zq7-a"));
  EXPECT_EQ(fmt::format("{}", users), "users{alice, bob}");
}

// A file of its own under the system's temporary folder, removed afterwards.
class UsersFile : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so every test starts with an empty folder to write into.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test's name keeps apart tests run at once in separate processes, where two fixtures
    // could happen to have the same address. The cast is needed because fmt formats only void
    // pointers.
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("socks5-users-{}-{}", info->name(), static_cast<const void*>(this));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // With an error_code argument remove_all reports a failure instead of throwing, so a folder
    // that cannot be removed does not fail a test that has passed.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // Returns the full path as a string, the form LoadUsers takes and quotes in its failures.
  std::string Write(const std::string& name, const std::string& text) {
    const auto path = dir_ / name;
    // Binary mode keeps the line ends as given; text mode on Windows would turn "\n" into "\r\n".
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the caller reads the file.
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  std::filesystem::path dir_;
};

TEST_F(UsersFile, LoadsAFile) {
  // Goes through a real file with a comment, CRLF line ends and a colon inside a password, to show
  // that reading from disk keeps the rules of ParseUsers.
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
  // The system's own words for ENOENT are asked for here, since they differ between platforms and
  // cannot be written out in the test.
  EXPECT_EQ(e2.message(), "users file " + missing + ": " +
                              std::generic_category().message(ENOENT));

  // A folder cannot be read as a file (the reason's words are the system's).
  const std::string folder = dir_.string();
  auto [u3, e3] = LoadUsers(folder);
  ASSERT_TRUE(e3);
  // rfind with position 0 can match only at the very start, which makes this a prefix test. The
  // check after it makes sure that some reason follows the prefix.
  EXPECT_EQ(e3.message().rfind("users file " + folder + ": ", 0), 0u) << e3.message();
  EXPECT_GT(e3.message().size(), ("users file " + folder + ": ").size());
}

}  // namespace
}  // namespace socks5

namespace socks5 {
namespace {

// Made once with mkpasswd (Debian package whois), each of the password
// kRightPassword.
constexpr const char* kRightPassword = "Zq7 right:pw";
constexpr const char* kYescrypt = "$y$j9T$Ov5BG4V4BP.tEk1xaRcxm1$jYcWk.C1LlSYsgWVufWsRxHSUqOwuKFF7.P1ubrt.O2";
// The 05 is the bcrypt cost, a power of two, so 32 rounds. The table below repeats this hash with
// a cost of 99 to get one that is malformed only in that field.
constexpr const char* kBcrypt = "$2b$05$cQOPbFkZ2OConh08ZaafZe1hPREcr39L9lF19A8R7JTI4/GtjNMmK";
constexpr const char* kSha512 =
    "$6$hR0U9kakAm1IcyJk$8zj77lVpejKViYlwXr93K0uA.ibNVdcAkt/2B0gvoO6xRlTtwM6Nwu1pdToVl.zVAUNE9bpNDDCgHQJheYv6w0";
// The rounds field stands between the scheme and the salt, giving this hash one field more than
// kSha512. It must be accepted, while a SHA-512 hash with any other extra field is refused.
constexpr const char* kSha512Rounds =
    "$6$rounds=6000$Dk2GbaL5h8KUtpps$3C4F3xSArptvh525kVkUoaTSaETe3L0MSGJYgKshgQkNR7FeAAgB1.6HzeM7PQr/5QVZYrltHpitmytIz5"
    "QiD.";

// Builds the password part of a users-file line. The marker is what makes the text a hash: the
// same hash without it is taken as a plain password.
std::string Crypt(const char* hash) { return std::string("{CRYPT}") + hash; }

// Covers what may follow the first colon: a plain password, {PLAIN} with a password, or {CRYPT}
// with a hash. Any other text that begins with '{' is refused, so a mistyped scheme does not
// quietly become somebody's password.
TEST(ParseUsers, SchemesTable) {
  const std::string yes = kYescrypt;
  struct SchemeCase {
    const char* name;
    std::string text;
    // The invalid pairs must be refused although the file itself parses. One of them offers the
    // stored hash text as the password, which must never open the account.
    std::vector<std::pair<std::string, std::string>> valid, invalid;
    const char* failure = nullptr;  // the exact failure text
    // Set on the rows whose line has {CRYPT}. On a build without hashes these expect the "not
    // supported" failure, while the other rows, unknown schemes included, must behave the same on
    // every build.
    bool hashed = false;            // the case needs hashes checked
  };
  // Each malformed row breaks one thing. The substr(0, 40) counts the seven characters of {CRYPT},
  // leaving 33 of the hash. The 86 x's are the full length of a SHA-512 digest, so only the stray
  // field is wrong. In the NUL row, crypt(3) would stop reading at the NUL and see the right
  // password, so the check itself has to refuse it.
  const std::vector<SchemeCase> cases = {
      {"yescrypt", "alice:" + Crypt(kYescrypt) + "\n", {{"alice", kRightPassword}},
       {{"alice", "Zq7 right:pW"}, {"alice", "Zq7 right:p"}, {"alice", Crypt(kYescrypt)}}, nullptr, true},
      {"bcrypt", "bob:" + Crypt(kBcrypt) + "\r\n", {{"bob", kRightPassword}}, {{"bob", "Zq7"}}, nullptr, true},
      {"SHA-512", "carol:" + Crypt(kSha512) + "\n", {{"carol", kRightPassword}}, {{"carol", "zq7 right:pw"}},
       nullptr, true},
      {"SHA-512 with rounds", "dave:" + Crypt(kSha512Rounds), {{"dave", kRightPassword}}, {{"dave", "x"}}, nullptr,
       true},
      {"hashed and plain users together",
       "alice:" + Crypt(kYescrypt) + "\nerin:Zq7-plain\n",
       {{"alice", kRightPassword}, {"erin", "Zq7-plain"}},
       // An unknown name is checked against a user's hash, and must not
       // pass with that user's password.
       {{"mallory", kRightPassword}, {"erin", kRightPassword}, {"alice", "Zq7-plain"}},
       nullptr, true},
      {"a NUL byte behind the right password", "alice:" + Crypt(kYescrypt),
       {}, {{"alice", std::string(kRightPassword) + std::string("\0x", 2)}}, nullptr, true},
      {"{PLAIN} keeps a password that begins with a brace", "frank:{PLAIN}{Zq7}\n",
       {{"frank", "{Zq7}"}}, {{"frank", "{PLAIN}{Zq7}"}}},
      {"{PLAIN} of a text that looks like a scheme", "gina:{PLAIN}{CRYPT}Zq7\n", {{"gina", "{CRYPT}Zq7"}}, {}},
      {"a brace later in a password is plain", "hank:Zq7{x}\n", {{"hank", "Zq7{x}"}}, {}},
      {"{PLAIN} with nothing after it", "alice:{PLAIN}\n", {}, {},
       "users file users.txt, line 1: the password is empty"},
      {"{CRYPT} with nothing after it", "alice:{CRYPT}\n", {}, {},
       "users file users.txt, line 1: the password hash is empty", true},
      {"an unknown scheme", "# x\nalice:{SSHA}Zq7secret\n", {}, {},
       "users file users.txt, line 2: the password begins with '{' but not with {CRYPT} or {PLAIN}; write a plain "
       "password that begins with '{' as {PLAIN}{..."},
      {"a scheme in lower case", "alice:{crypt}" + yes + "\n", {}, {},
       "users file users.txt, line 1: the password begins with '{' but not with {CRYPT} or {PLAIN}; write a plain "
       "password that begins with '{' as {PLAIN}{..."},
      {"a brace never closed", "alice:{Zq7\n", {}, {},
       "users file users.txt, line 1: the password begins with '{' but not with {CRYPT} or {PLAIN}; write a plain "
       "password that begins with '{' as {PLAIN}{..."},
      {"a hash cut short", "alice:" + Crypt(kYescrypt).substr(0, 40) + "\n", {}, {},
       "users file users.txt, line 1: the password hash is malformed or cut short", true},
      // Without {CRYPT}, text that looks like a hash is a plain password.
      {"a hash without its scheme", "alice:" + yes + "\n", {{"alice", yes}}, {{"alice", kRightPassword}}},
      {"{CRYPT} hash missing its last character", "alice:{CRYPT}" + yes.substr(0, yes.size() - 1) + "\n", {}, {},
       "users file users.txt, line 1: the password hash is malformed or cut short", true},
      {"a bcrypt cost out of range", "alice:{CRYPT}$2b$99$cQOPbFkZ2OConh08ZaafZe1hPREcr39L9lF19A8R7JTI4/GtjNMmK\n",
       {}, {}, "users file users.txt, line 1: the password hash is malformed or cut short", true},
      {"a SHA-512 hash with a stray field", "alice:{CRYPT}$6$a$b$c$" + std::string(86, 'x') + "\n", {}, {},
       "users file users.txt, line 1: the password hash is malformed or cut short", true},
      {"MD5, a scheme not taken", "alice:{CRYPT}$1$Zq7salt$Zq7ZO8MyUBv8LZwpLh3Lm/\n", {}, {},
       "users file users.txt, line 1: the password hash is of a scheme not supported here (yescrypt $y$, bcrypt $2b$ "
       "and SHA-512 $6$ are)",
       true},
      {"a DES hash, no scheme at all", "alice:{CRYPT}Zq7abcdefghij\n", {}, {},
       "users file users.txt, line 1: the password hash is malformed or cut short", true},
      {"a hashed user twice", "alice:" + Crypt(kYescrypt) + "\nalice:" + Crypt(kBcrypt) + "\n", {}, {},
       "users file users.txt, line 2: the user name was already given on line 1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [users, err] = ParseUsers(c.text, "users.txt");
    // Has to come before the comparison with c.failure: on such a build a row like "a hash cut
    // short" reports the missing support, not its own reason.
    if (c.hashed && !PasswordHashesSupported()) {
      // Where hashes cannot be checked, a hashed line is refused whatever
      // else is right or wrong with it.
      ASSERT_TRUE(err);
      EXPECT_NE(err.message().find("not supported on this system"), std::string::npos) << err.message();
      continue;
    }
    if (c.failure) {
      EXPECT_EQ(err.message(), c.failure);
      EXPECT_EQ(err.message().find(kSecret), std::string::npos) << "a password leaked";
      // This is the start of the salt in kBcrypt, so the rows it guards are the one with the cost
      // of 99 and the one with the same user twice.
      EXPECT_EQ(err.message().find("cQOPbFkZ"), std::string::npos) << "a hash leaked";
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    for (const auto& [name, password] : c.valid) EXPECT_TRUE(users.Check(name, password)) << name;
    // The valid pairs were checked just before on the same table, so a pass it has remembered must
    // not let any of these through either.
    for (const auto& [name, password] : c.invalid) EXPECT_FALSE(users.Check(name, password)) << name;
  }
}

// Skips where hashes cannot be checked (the Windows build).
#define SKIP_WITHOUT_HASHES()                                                        \
  if (!PasswordHashesSupported()) GTEST_SKIP() << "no crypt(3) in this build"

// QuickCheck answers without computing a hash. In a table with hashes it can accept only a pair
// that an earlier Check has passed, and says NeedsHash for everything else.
TEST(Users, HashedPassIsRememberedForItsTableOnly) {
  // GTEST_SKIP returns from the function it stands in, so the macro has to be used in the test
  // body itself, ahead of the first call that needs hashes.
  SKIP_WITHOUT_HASHES();
  const std::string text = "alice:" + Crypt(kYescrypt) + "\nbob:" + Crypt(kBcrypt) + "\ncarol:Zq7-plain\n";
  auto [users, err] = ParseUsers(text, "users.txt");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(users.QuickCheck("alice", kRightPassword), QuickVerdict::NeedsHash);
  EXPECT_FALSE(users.Check("alice", "Zq7 wrong"));
  EXPECT_EQ(users.QuickCheck("alice", kRightPassword), QuickVerdict::NeedsHash) << "a failure was remembered";
  // Stops the test on failure, because the first row below depends on this pass having been
  // remembered.
  ASSERT_TRUE(users.Check("alice", kRightPassword));
  // Bob's hash is of the same password, so a full Check would pass him, yet the quick answer stays
  // NeedsHash: a pass is remembered for its name, not for the password alone. A different password
  // for alice is not refused on the spot either, as that would make it answer faster than other
  // wrong logins.
  const std::vector<Attempt<QuickVerdict>> cases = {
      {"the pass just made", "alice", kRightPassword, QuickVerdict::Accepted},
      {"another password for that user", "alice", "Zq7 wrong", QuickVerdict::NeedsHash},
      {"the same password for another hashed user", "bob", kRightPassword, QuickVerdict::NeedsHash},
      {"an unknown name, with the remembered password", "mallory", kRightPassword, QuickVerdict::NeedsHash},
      {"a plain user, right", "carol", "Zq7-plain", QuickVerdict::NeedsHash},
      {"a plain user, wrong", "carol", "Zq7", QuickVerdict::NeedsHash},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(users.QuickCheck(c.name, c.password), c.answer);
  }
  // A table read again (a reload) remembers nothing.
  auto [again, err2] = ParseUsers(text, "users.txt");
  ASSERT_FALSE(err2);
  EXPECT_EQ(again.QuickCheck("alice", kRightPassword), QuickVerdict::NeedsHash);
}

TEST(RememberedChecks, ForgetsAfterItsLifetime) {
  SKIP_WITHOUT_HASHES();
  // Remember and Has may read the same clock value, so with a lifetime of zero an age equal to the
  // lifetime must already count as over.
  RememberedChecks fleeting(std::chrono::seconds(0));
  fleeting.Remember("alice", "Zq7");
  EXPECT_FALSE(fleeting.Has("alice", "Zq7"));
  // An hour is far longer than the test runs, so a false answer below comes from the pair not
  // matching and not from its age.
  RememberedChecks lasting(std::chrono::hours(1));
  lasting.Remember("alice", "Zq7");
  EXPECT_TRUE(lasting.Has("alice", "Zq7"));
  // The name and the password are kept apart: moving the boundary between
  // them is another pair.
  EXPECT_FALSE(lasting.Has("alic", "eZq7"));
  EXPECT_FALSE(lasting.Has("alice", "Zq7 "));
}

TEST(HashPassword, MakesAYescryptHashThatChecks) {
  SKIP_WITHOUT_HASHES();
  auto [hash, err] = HashPassword(kRightPassword);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(hash.rfind("$y$", 0), 0u) << hash;
  EXPECT_EQ(PasswordHashProblem(hash), "");
  // The password goes first and the hash second. Both are text, so swapping them would still
  // compile.
  EXPECT_TRUE(VerifyPasswordHash(kRightPassword, hash));
  EXPECT_FALSE(VerifyPasswordHash("Zq7 right:pW", hash));
  // The salt is stored inside the hash, so two hashes of one password differ and both still
  // verify. Hashes therefore cannot be compared with each other to check a password.
  auto [other, err2] = HashPassword(kRightPassword);
  ASSERT_FALSE(err2);
  EXPECT_NE(hash, other) << "the same salt twice";
}

// A SOCKS5 login sends the password's length in one byte, hence the limit of 255. A NUL is refused
// because crypt(3) reads its input as a C string and would ignore what follows: "Zq7\0x" would
// hash as "Zq7".
TEST(HashPassword, RefusesWhatNoLoginCouldSend) {
  struct RefusalCase {
    std::string password;
    const char* failure;
  };
  const std::vector<RefusalCase> cases = {
      {"", "the password is empty"},
      {std::string(256, 'p'), "the password is longer than 255 bytes"},
      {std::string("Zq7\0x", 5), "the password holds a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    auto [hash, err] = HashPassword(c.password);
    EXPECT_TRUE(hash.empty());
    // This test is not skipped without hashes. There the call must still fail and return no hash,
    // but the reason may be the missing support instead of the one in the row.
    if (PasswordHashesSupported()) EXPECT_EQ(err.message(), c.failure);
    else EXPECT_TRUE(err);
  }
}

// Whether a login is answered at once or goes to the hashing threads is
// what its time shows. Once the table holds a hash, an unknown name, a
// plain user and a hashed user must all take the hashing path, right or
// wrong; the answers stay those of the users' own passwords.
TEST(Users, EveryLoginTakesTheHashPathOnceTheTableHoldsAHash) {
  SKIP_WITHOUT_HASHES();
  struct PathCase {
    const char* what;
    std::string table;
    std::string name;
    std::string password;
    // What QuickCheck must say before any Check has run on the table; passes is the final answer
    // of Check. A right plain password in a table with a hash has NeedsHash here and true there.
    QuickVerdict path;
    bool passes;
  };
  // One hashed user is enough to change the path for everyone in the table, so the rows differ
  // only in whether this line is in front.
  const std::string hashed = "alice:" + Crypt(kYescrypt) + "\n";
  const std::vector<PathCase> cases = {
      {"an unknown name", hashed + "carol:Zq7-plain\n", "mallory", "Zq7-plain", QuickVerdict::NeedsHash, false},
      {"a plain user, right", hashed + "carol:Zq7-plain\n", "carol", "Zq7-plain", QuickVerdict::NeedsHash, true},
      {"a plain user, wrong", hashed + "carol:Zq7-plain\n", "carol", kRightPassword, QuickVerdict::NeedsHash,
       false},
      {"a hashed user, right", hashed + "carol:Zq7-plain\n", "alice", kRightPassword, QuickVerdict::NeedsHash, true},
      {"a hashed user, wrong", hashed + "carol:Zq7-plain\n", "alice", "Zq7-plain", QuickVerdict::NeedsHash, false},
      // Without hashes nothing needs one: plain checks stay on the spot.
      {"no hashes: a plain user", "carol:Zq7-plain\n", "carol", "Zq7-plain", QuickVerdict::Accepted, true},
      {"no hashes: an unknown name", "carol:Zq7-plain\n", "mallory", "Zq7-plain", QuickVerdict::Refused, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every row gets a table of its own, so a pass remembered in one row cannot affect the next.
    auto [users, err] = ParseUsers(c.table, "users.txt");
    ASSERT_FALSE(err) << err.message();
    // Must run before Check: once alice's right password has passed there, it is remembered and
    // the quick answer would be Accepted instead of NeedsHash.
    EXPECT_EQ(users.QuickCheck(c.name, c.password), c.path);
    EXPECT_EQ(users.Check(c.name, c.password), c.passes);
  }
}

}  // namespace
}  // namespace socks5
