// Control messages: the readers over an in-memory stream that hands their
// input over in pieces of every size (fields or failure, and exactly which
// bytes they consumed), the writers' exact bytes over a loopback connection,
// and the trace lines of both.
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <gtest/gtest.h>

#include "../support/memory_stream.hpp"
#include "socks5/messages.hpp"
#include "test_util.hpp"

namespace socks5 {
namespace {

using asio::ip::tcp;
using test::B;
using test::Cat;
using test::Fill;
using test::Hex;
using test::S;

// Feeds byte strings to the three readers and sends records through the writers, driven by tables
// of cases. PieceSizes and ReadFromMemory rerun each reader case at several read sizes, so a
// reader has to give the same fields, error and unread tail however its input is cut up. The cases
// from WriterCases are shared by the tests of sent bytes, failed writes and trace lines. The trace
// tests depend on the global Debug switch, so a test that changes it must put it back. The
// constant here is the error expected when input stops before a message is complete.
const Error kEOF{asio::error::make_error_code(asio::error::eof)};

// Generic lambdas turn the readers into values that can be passed to ReadFromMemory, with the
// stream type deduced at the call.
auto ReadGreeting = [](auto& s) { return NewNegotiationRequestFrom(s); };
auto ReadUserPass = [](auto& s) { return NewUserPassNegotiationRequestFrom(s); };
auto ReadRequest = [](auto& s) { return NewRequestFrom(s); };

// Used as the piece size when a test wants no limit on how much one read may return.
constexpr std::size_t kWhole = std::numeric_limits<std::size_t>::max();

// Runs `read` over `input`, handed over at most `chunk` bytes per read, then
// end of stream; gives what the reader returned and what it left unread.
template <class Read>
auto ReadFromMemory(const ByteSeq& input, std::size_t chunk, Read read)
    -> std::optional<test::ReadOutcome<typename decltype(read(std::declval<test::MemoryReadStream&>()))::value_type>> {
  using Result = typename decltype(read(std::declval<test::MemoryReadStream&>()))::value_type;
  // Declared first so that it is destroyed last: the stream holds an executor of this context.
  asio::io_context io;
  test::MemoryReadStream stream(io.get_executor(), input, chunk);
  // An empty result means the reader did not finish, which is kept apart from a reader that
  // finished with an error. Callers must check the optional before looking at the outcome.
  auto result = test::RunBounded(io, read(stream));
  if (!result) return std::nullopt;
  // The unread part is the input from the consumed offset onwards. With input 5 1 0 aa bb and
  // three bytes consumed, it is aa bb. This is how a reader that takes too much is noticed, even
  // when the fields it returns are right.
  return test::ReadOutcome<Result>{std::move(*result),
                                   ByteSeq(input.begin() + static_cast<std::ptrdiff_t>(stream.consumed()), input.end())};
}

// Every piece size from one byte to the whole input (and one for no input).
std::vector<std::size_t> PieceSizes(const ByteSeq& input) {
  std::vector<std::size_t> sizes;
  // Three bytes of input give sizes 1, 2 and 3. Without the lower bound of 1, an empty input would
  // give no sizes, and the "nothing sent" cases would pass without running a reader.
  for (std::size_t n = 1; n <= std::max<std::size_t>(1, input.size()); ++n) sizes.push_back(n);
  return sizes;
}

// ---------------------------------------------------------------------------
// NewNegotiationRequestFrom

struct GreetingCase {
  const char* name;
  ByteSeq input;
  // A default Error stands for success, and the loop then goes on to compare the fields.
  Error err;
  ByteSeq methods;  // on success; NMethods must equal its size
  ByteSeq unread;   // what the reader must leave in the connection
};

TEST(NewNegotiationRequestFrom, Table) {
  // The unread column pins down where a reader stops. For version 4 the input 4 1 0 leaves 0, so
  // the two header bytes are taken and the methods are not. The inputs that end early leave
  // nothing, because what was there has been consumed by the time the end is met. The 255-method
  // case is the largest count that one octet can state.
  const std::vector<GreetingCase> cases = {
      {"one method, trailing bytes stay", B({5, 1, 0, 0xaa, 0xbb}), {}, B({0}), B({0xaa, 0xbb})},
      {"three methods", B({5, 3, 2, 1, 0}), {}, B({2, 1, 0}), {}},
      {"255 methods", Cat({B({5, 255}), Fill(255, 7), B({1})}), {}, Fill(255, 7), B({1})},
      {"version 4", B({4, 1, 0}), ErrVersion, {}, B({0})},
      {"zero methods", B({5, 0, 0xaa}), ErrBadRequest, {}, B({0xaa})},
      {"nothing sent", {}, kEOF, {}, {}},
      {"ends inside the header", B({5}), kEOF, {}, {}},
      {"ends inside the methods", B({5, 2, 0}), kEOF, {}, {}},
  };
  for (const auto& c : cases) {
    // The 255-method input is 2 + 255 + 1 = 258 bytes long, so that case alone runs 258 times.
    for (const std::size_t piece : PieceSizes(c.input)) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      // A new stream is made for each run, so no read position carries over between piece sizes.
      auto out = ReadFromMemory(c.input, piece, ReadGreeting);
      ASSERT_TRUE(out) << "reader did not finish";
      const auto& [req, err] = out->result;
      // Compared for success cases too, where both sides must be the empty error.
      EXPECT_EQ(err, c.err) << err.message();
      // Checked before the success test below, because failures also promise which bytes they
      // leave.
      EXPECT_EQ(Hex(out->unread), Hex(c.unread));
      // The field columns are left empty for failures, so there is nothing to compare them with.
      if (c.err) continue;
      EXPECT_EQ(req.Ver, 5);
      EXPECT_EQ(req.NMethods, c.methods.size());
      EXPECT_EQ(Hex(req.Methods), Hex(c.methods));
    }
  }
}

// ---------------------------------------------------------------------------
// NewUserPassNegotiationRequestFrom

struct UserPassCase {
  const char* name;
  ByteSeq input;
  // As in the greeting table, an empty error means the read must succeed.
  Error err;
  ByteSeq uname, passwd;  // on success
  ByteSeq unread;
};

TEST(NewUserPassNegotiationRequestFrom, Table) {
  // A bad value is refused as soon as the read that brought it in is done. Version 5 is refused
  // after two bytes, leaving 'u' 1 'p'. User name length 0 also stops after two, with the password
  // length still unread. Password length 0 stops after four, leaving 'x'. A reader that fetched
  // the whole message before judging it would fail on these unread bytes.
  const std::vector<UserPassCase> cases = {
      {"bob/pw, trailing bytes stay", Cat({B({1, 3}), S("bob"), B({2}), S("pw"), B({5, 1})}),
       {}, S("bob"), S("pw"), B({5, 1})},
      {"one-byte fields", B({1, 1, 'u', 1, 'p'}), {}, S("u"), S("p"), {}},
      {"255-byte fields", Cat({B({1, 255}), Fill(255, 'u'), B({255}), Fill(255, 'p')}), {},
       Fill(255, 'u'), Fill(255, 'p'), {}},
      {"version 5", B({5, 1, 'u', 1, 'p'}), ErrUserPassVersion, {}, {}, B({'u', 1, 'p'})},
      {"user name length 0", B({1, 0, 1, 'p'}), ErrBadRequest, {}, {}, B({1, 'p'})},
      {"password length 0", B({1, 1, 'u', 0, 'x'}), ErrBadRequest, {}, {}, B({'x'})},
      {"nothing sent", {}, kEOF, {}, {}, {}},
      {"ends inside the header", B({1}), kEOF, {}, {}, {}},
      {"ends inside the user name", B({1, 3, 'b', 'o'}), kEOF, {}, {}, {}},
      {"ends before the password length", B({1, 3, 'b', 'o', 'b'}), kEOF, {}, {}, {}},
      {"ends inside the password", B({1, 1, 'u', 2, 'p'}), kEOF, {}, {}, {}},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : PieceSizes(c.input)) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      auto out = ReadFromMemory(c.input, piece, ReadUserPass);
      ASSERT_TRUE(out) << "reader did not finish";
      const auto& [req, err] = out->result;
      EXPECT_EQ(err, c.err) << err.message();
      EXPECT_EQ(Hex(out->unread), Hex(c.unread));
      if (c.err) continue;
      EXPECT_EQ(req.Ver, 1);
      // The expected lengths come from the expected fields, so a case cannot state a length that
      // disagrees with its own data.
      EXPECT_EQ(req.Ulen, c.uname.size());
      EXPECT_EQ(Hex(req.Uname), Hex(c.uname));
      EXPECT_EQ(req.Plen, c.passwd.size());
      EXPECT_EQ(Hex(req.Passwd), Hex(c.passwd));
    }
  }
}

// ---------------------------------------------------------------------------
// NewRequestFrom

struct RequestCase {
  const char* name;
  ByteSeq input;
  Error err;
  // Filled in the order Ver, Cmd, Rsv, Atyp, DstAddr, DstPort. For a domain, DstAddr begins with
  // the length octet.
  Request want;             // on success
  // Null skips the check. That covers the failures and also the 255-byte domain, which succeeds
  // but is compared by its bytes alone.
  const char* address;      // Address() of the result, on success
  ByteSeq unread;
};

TEST(NewRequestFrom, Table) {
  // Fifteen zero bytes and a one are the sixteen bytes of ::1.
  const ByteSeq v6loop = Cat({Fill(15, 0), B({1})});
  // Parentheses pick the constructor taking a count and a character; braces would be read as a
  // list of characters.
  const std::string name255(255, 'n');
  // Ports are two bytes, high byte first: 1 bb is 1 * 256 + 187 = 443. A wrong version or address
  // type is refused after the four header bytes, so the address stays unread, while domain length
  // 0 costs a fifth byte. The reader hands on the command and the reserved byte as they came, so
  // command 9 and Rsv FF are successes here and a caller has to judge them itself.
  const std::vector<RequestCase> cases = {
      {"CONNECT IPv4, data behind it stays", Cat({B({5, 1, 0, 1, 10, 0, 0, 1, 0, 0x50}), S("GET")}),
       {}, {5, 1, 0, 1, B({10, 0, 0, 1}), B({0, 0x50})}, "10.0.0.1:80", S("GET")},
      {"domain keeps its length octet", B({5, 1, 0, 3, 3, 'd', 'b', '1', 0, 0x50}), {},
       {5, 1, 0, 3, B({3, 'd', 'b', '1'}), B({0, 0x50})}, "db1:80", {}},
      {"UDP ASSOCIATE IPv6", Cat({B({5, 3, 0, 4}), v6loop, B({1, 0xbb, 0xee})}), {},
       {5, 3, 0, 4, v6loop, B({1, 0xbb})}, "[::1]:443", B({0xee})},
      {"255-byte domain", Cat({B({5, 1, 0, 3, 255}), S(name255), B({0xff, 0xff})}), {},
       {5, 1, 0, 3, Cat({B({255}), S(name255)}), B({0xff, 0xff})},
       nullptr, {}},
      {"Rsv FF accepted", B({5, 1, 0xff, 1, 1, 2, 3, 4, 0, 0}), {},
       {5, 1, 0xff, 1, B({1, 2, 3, 4}), B({0, 0})}, "1.2.3.4:0", {}},
      {"command not examined", B({5, 9, 0, 1, 1, 2, 3, 4, 0, 1}), {},
       {5, 9, 0, 1, B({1, 2, 3, 4}), B({0, 1})}, "1.2.3.4:1", {}},
      {"version 4: fails after 4 bytes", B({4, 1, 0, 1, 10, 0, 0, 1, 0, 0x50}), ErrVersion, {},
       nullptr, B({10, 0, 0, 1, 0, 0x50})},
      {"address type 2: fails after 4 bytes", B({5, 1, 0, 2, 10, 0, 0, 1, 0, 0x50}), ErrBadRequest,
       {}, nullptr, B({10, 0, 0, 1, 0, 0x50})},
      {"address type 0", B({5, 1, 0, 0, 0xaa}), ErrBadRequest, {}, nullptr, B({0xaa})},
      {"address type FF", B({5, 1, 0, 0xff, 0xaa}), ErrBadRequest, {}, nullptr, B({0xaa})},
      {"domain length 0", B({5, 1, 0, 3, 0, 0, 0x50}), ErrBadRequest, {}, nullptr, B({0, 0x50})},
      {"nothing sent", {}, kEOF, {}, nullptr, {}},
      {"ends inside the header", B({5, 1, 0}), kEOF, {}, nullptr, {}},
      {"ends inside an IPv4 address", B({5, 1, 0, 1, 10, 0}), kEOF, {}, nullptr, {}},
      {"ends inside an IPv6 address", Cat({B({5, 1, 0, 4}), Fill(15, 0)}), kEOF, {}, nullptr, {}},
      {"ends before the domain length", B({5, 1, 0, 3}), kEOF, {}, nullptr, {}},
      {"ends inside the domain", B({5, 1, 0, 3, 3, 'd', 'b'}), kEOF, {}, nullptr, {}},
      {"ends inside the port", B({5, 1, 0, 1, 10, 0, 0, 1, 0}), kEOF, {}, nullptr, {}},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : PieceSizes(c.input)) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      auto out = ReadFromMemory(c.input, piece, ReadRequest);
      ASSERT_TRUE(out) << "reader did not finish";
      const auto& [req, err] = out->result;
      EXPECT_EQ(err, c.err) << err.message();
      EXPECT_EQ(Hex(out->unread), Hex(c.unread));
      if (c.err) continue;
      // Unlike the version checks in the tables above, these compare with the case's own values,
      // since the command, reserved byte and address type differ from case to case.
      EXPECT_EQ(req.Ver, c.want.Ver);
      EXPECT_EQ(req.Cmd, c.want.Cmd);
      EXPECT_EQ(req.Rsv, c.want.Rsv);
      EXPECT_EQ(req.Atyp, c.want.Atyp);
      EXPECT_EQ(Hex(req.DstAddr), Hex(c.want.DstAddr));
      EXPECT_EQ(Hex(req.DstPort), Hex(c.want.DstPort));
      if (c.address) {
        EXPECT_EQ(req.Address(), c.address);
      }
    }
  }
}

// A message that arrives in pieces is read whole: the reader waits for the
// rest rather than returning what one read gave it. Every split point of
// each message is tried: the stream holds back the bytes behind it until the
// reader has taken everything before it and is waiting.
TEST(Readers, MessageSplitAcrossSegments) {
  using Stream = test::MemoryReadStream;
  struct Case {
    const char* name;
    ByteSeq message;
    // The coroutine holds the stream by reference, so the stream must outlive it. The lambdas
    // below capture nothing, so a suspended coroutine needs nothing from the lambda object.
    std::function<asio::awaitable<std::string>(Stream&)> read;  // a summary, or the failure
  };
  const std::vector<Case> cases = {
      {"greeting", B({5, 2, 0, 2}),
       [](Stream& s) -> asio::awaitable<std::string> {
         auto [r, err] = co_await NewNegotiationRequestFrom(s);
         co_return err ? err.message() : Hex(r.Methods);
       }},
      {"user/pass", Cat({B({1, 3}), S("bob"), B({2}), S("pw")}),
       [](Stream& s) -> asio::awaitable<std::string> {
         auto [r, err] = co_await NewUserPassNegotiationRequestFrom(s);
         co_return err ? err.message() : Hex(r.Uname) + "/" + Hex(r.Passwd);
       }},
      {"request", B({5, 1, 0, 3, 3, 'd', 'b', '1', 0, 0x50}),
       [](Stream& s) -> asio::awaitable<std::string> {
         auto [r, err] = co_await NewRequestFrom(s);
         co_return err ? err.message() : r.Address();
       }},
  };
  // Matched to the cases by index: a new case needs its summary at the same position.
  const std::vector<std::string> want = {"00 02", "62 6f 62/70 77", "db1:80"};

  for (std::size_t ci = 0; ci < cases.size(); ++ci) {
    const auto& c = cases[ci];
    // Starts at 1 and stops short of the full length, so both parts hold at least one byte. The
    // four-byte greeting is split at 1, 2 and 3.
    for (std::size_t split = 1; split < c.message.size(); ++split) {
      SCOPED_TRACE(std::string(c.name) + " split at " + std::to_string(split));
      asio::io_context io;
      // With no limit on the piece size, the split point is the one thing that holds bytes back.
      Stream stream(io.get_executor(), c.message, kWhole, split);
      std::optional<std::string> result;
      // The assertion returns from this handler alone, not from the test. The result then stays
      // empty, and the last comparison reports it as "(no result)".
      asio::co_spawn(io, c.read(stream), [&](std::exception_ptr e, std::string r) {
        ASSERT_FALSE(e);
        result = std::move(r);
      });
      // Everything that can run without the rest of the message.
      io.poll();
      // The reader must have taken everything on offer and now be waiting. Fewer bytes would mean
      // that it stopped early.
      EXPECT_EQ(stream.consumed(), split);
      EXPECT_FALSE(result.has_value()) << "reader finished on part of its message";
      stream.Resume();
      // Polling can leave the context stopped once it has no more work, and a stopped context
      // returns from run_for at once. Without the restart the reader might never get the rest.
      io.restart();
      // The time limit turns a reader that hangs into a failed comparison instead of a stuck test
      // run.
      io.run_for(test::kIoLimit);
      EXPECT_EQ(result.value_or("(no result)"), want[ci]);
    }
  }
}

// ---------------------------------------------------------------------------
// Writers

struct WriterCase {
  const char* name;
  // The type-erased signature lets one table hold replies and requests of different types. The
  // socket is passed by reference and must stay alive until the write is done.
  std::function<asio::awaitable<std::tuple<std::size_t, Error>>(tcp::socket&)> write;
  ByteSeq bytes;
  std::string trace;  // the trace line's body with Debug on
};

// The closure keeps its own copy of the record, so a case does not depend on the temporary it was
// built from and can be written more than once.
template <class Record>
std::function<asio::awaitable<std::tuple<std::size_t, Error>>(tcp::socket&)> Writer(Record r) {
  return [r](tcp::socket& s) { return WriteTo(r, s); };
}

// Builds a fresh table on each call. A case added here is picked up by the tests of bytes, failed
// writes, trace text, trace priority and tracing switched off, so it needs both its bytes and its
// trace line.
std::vector<WriterCase> WriterCases() {
  const std::string name255(255, 'n');
  // The expected line is built rather than spelled out: the length octet ff, then 255 times 6e for
  // 'n', then the port bytes 0 and 1.
  std::string trace255 = "Sent Reply: 0x5 0x0 0x0 0x3 []byte{0xff";
  for (int i = 0; i < 255; ++i) trace255 += ", 0x6e";
  trace255 += "} []byte{0x0, 0x1}\n";
  // NewReply is given a bare domain and adds the length octet: "db1" goes out as 3 'd' 'b' '1'. A
  // Request built by hand must already contain that octet. Failure replies carry an all-zero
  // address and port, which is 4 + 2 bytes for IPv4 and 16 + 2 = 18 for IPv6; a domain is answered
  // in the IPv4 form. Trace text is compared exactly, including the space before the newline in
  // the user/pass lines.
  return {
      {"method none", Writer(NewNegotiationReply(MethodNone)), B({5, 0}),
       "Sent NegotiationReply: 0x5 0x0\n"},
      {"no acceptable method", Writer(NewNegotiationReply(MethodUnsupportAll)), B({5, 0xff}),
       "Sent NegotiationReply: 0x5 0xff\n"},
      {"user/pass success", Writer(NewUserPassNegotiationReply(UserPassStatusSuccess)), B({1, 0}),
       "Sent UserPassNegotiationReply: 0x1 0x0 \n"},
      {"user/pass failure", Writer(NewUserPassNegotiationReply(UserPassStatusFailure)), B({1, 1}),
       "Sent UserPassNegotiationReply: 0x1 0x1 \n"},
      {"reply IPv4", Writer(NewReply(RepSuccess, ATYPIPv4, B({10, 0, 0, 1}), B({0, 0x50}))),
       B({5, 0, 0, 1, 10, 0, 0, 1, 0, 0x50}),
       "Sent Reply: 0x5 0x0 0x0 0x1 []byte{0xa, 0x0, 0x0, 0x1} []byte{0x0, 0x50}\n"},
      {"reply domain gets its length octet",
       Writer(NewReply(RepSuccess, ATYPDomain, S("db1"), B({0, 0x50}))),
       B({5, 0, 0, 3, 3, 'd', 'b', '1', 0, 0x50}),
       "Sent Reply: 0x5 0x0 0x0 0x3 []byte{0x3, 0x64, 0x62, 0x31} []byte{0x0, 0x50}\n"},
      {"reply 255-byte domain", Writer(NewReply(RepSuccess, ATYPDomain, S(name255), B({0, 1}))),
       Cat({B({5, 0, 0, 3, 255}), S(name255), B({0, 1})}), trace255},
      {"reply IPv6",
       Writer(NewReply(RepSuccess, ATYPIPv6, Cat({Fill(15, 0), B({1})}), B({0x04, 0x38}))),
       Cat({B({5, 0, 0, 4}), Fill(15, 0), B({1, 0x04, 0x38})}),
       "Sent Reply: 0x5 0x0 0x0 0x4 []byte{0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, "
       "0x0, 0x0, 0x0, 0x0, 0x0, 0x1} []byte{0x4, 0x38}\n"},
      {"reply from an IPv4 address", Writer(NewReply(RepSuccess, asio::ip::make_address("10.0.0.1"), 80)),
       B({5, 0, 0, 1, 10, 0, 0, 1, 0, 0x50}),
       "Sent Reply: 0x5 0x0 0x0 0x1 []byte{0xa, 0x0, 0x0, 0x1} []byte{0x0, 0x50}\n"},
      {"reply from an IPv4-mapped address is IPv4",
       Writer(NewReply(RepSuccess, asio::ip::make_address("::ffff:192.168.1.2"), 443)),
       B({5, 0, 0, 1, 192, 168, 1, 2, 1, 0xbb}),
       "Sent Reply: 0x5 0x0 0x0 0x1 []byte{0xc0, 0xa8, 0x1, 0x2} []byte{0x1, 0xbb}\n"},
      {"reply from an IPv6 address", Writer(NewReply(RepSuccess, asio::ip::make_address("2001:db8::1"), 1080)),
       Cat({B({5, 0, 0, 4, 0x20, 0x01, 0x0d, 0xb8}), Fill(11, 0), B({1, 0x04, 0x38})}),
       "Sent Reply: 0x5 0x0 0x0 0x4 []byte{0x20, 0x1, 0xd, 0xb8, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, "
       "0x0, 0x0, 0x0, 0x0, 0x0, 0x1} []byte{0x4, 0x38}\n"},
      {"failure reply for IPv4", Writer(NewFailureReply(RepCommandNotSupported, ATYPIPv4)),
       B({5, 7, 0, 1, 0, 0, 0, 0, 0, 0}),
       "Sent Reply: 0x5 0x7 0x0 0x1 []byte{0x0, 0x0, 0x0, 0x0} []byte{0x0, 0x0}\n"},
      {"failure reply for a domain is IPv4", Writer(NewFailureReply(RepHostUnreachable, ATYPDomain)),
       B({5, 4, 0, 1, 0, 0, 0, 0, 0, 0}),
       "Sent Reply: 0x5 0x4 0x0 0x1 []byte{0x0, 0x0, 0x0, 0x0} []byte{0x0, 0x0}\n"},
      {"failure reply for IPv6", Writer(NewFailureReply(RepCommandNotSupported, ATYPIPv6)),
       Cat({B({5, 7, 0, 4}), Fill(18, 0)}),
       "Sent Reply: 0x5 0x7 0x0 0x4 []byte{0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, "
       "0x0, 0x0, 0x0, 0x0, 0x0, 0x0} []byte{0x0, 0x0}\n"},
      {"failure reply for any other type is IPv6", Writer(NewFailureReply(RepHostUnreachable, 2)),
       Cat({B({5, 4, 0, 4}), Fill(18, 0)}),
       "Sent Reply: 0x5 0x4 0x0 0x4 []byte{0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, "
       "0x0, 0x0, 0x0, 0x0, 0x0, 0x0} []byte{0x0, 0x0}\n"},
      {"request (client side)",
       Writer(Request{5, CmdConnect, 0, ATYPDomain, B({3, 'd', 'b', '1'}), B({0, 0x35})}),
       B({5, 1, 0, 3, 3, 'd', 'b', '1', 0, 0x35}),
       "Sent Request: 0x5 0x1 0x0 0x3 []byte{0x3, 0x64, 0x62, 0x31} []byte{0x0, 0x35}\n"},
  };
}

TEST(Writers, ExactBytes) {
  for (const auto& c : WriterCases()) {
    SCOPED_TRACE(c.name);
    auto out = test::WriteOverLoopback(c.write);
    ASSERT_TRUE(out) << "write did not finish";
    EXPECT_FALSE(out->err) << out->err.message();
    // The count the writer reports and the bytes the peer receives are checked separately, so a
    // right message with a wrong count still fails.
    EXPECT_EQ(out->n, c.bytes.size());
    EXPECT_EQ(Hex(out->received), Hex(c.bytes));
  }
}

TEST(Writers, FailedWriteReturnsZeroAndTheFailure) {
  for (const auto& c : WriterCases()) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    tcp::socket closed(io);  // never opened: every write fails
    // The failure must come back as a value within the time bound; the count and the error are
    // then read from the same result.
    auto result = test::RunBounded(io, c.write(closed));
    ASSERT_TRUE(result);
    auto [n, err] = *result;
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(err);
  }
}

// ---------------------------------------------------------------------------
// Trace lines

using TraceLines = test::TraceTest;

TEST_F(TraceLines, Writers) {
  for (const auto& c : WriterCases()) {
    SCOPED_TRACE(c.name);
    // The log would otherwise still hold the lines of earlier cases.
    ClearLog();
    auto out = test::WriteOverLoopback(c.write);
    ASSERT_TRUE(out);
    // The expected list has one element, so a second line fails the test just as a missing one
    // does.
    EXPECT_EQ(Bodies(), std::vector<std::string>{c.trace});
  }
}

// Every trace goes to the journal at debug priority: one at error priority
// would fill `journalctl -p err` whenever tracing is on.
TEST(TracePriority, WritersTraceAtDebugPriority) {
  // Declared before the restoring object, so the log settings are put back while the capture still
  // exists.
  test::LogCapture capture;
  Debug = true;
  // A timestamp would differ from run to run and make an exact comparison impossible.
  SetLogTimestamps(false);
  SetLogPriorityPrefixes(true);
  // Done in a destructor so that it also happens when an ASSERT leaves the test early. It sets
  // fixed values rather than the ones found at the start, so those have to match what the other
  // tests expect. TraceOff, for one, requires Debug to be off.
  struct Restore {
    ~Restore() {
      SetLogPriorityPrefixes(false);
      SetLogTimestamps(true);
      Debug = false;
    }
  } restore;
  for (const auto& c : WriterCases()) {
    SCOPED_TRACE(c.name);
    capture.Clear();
    auto out = test::WriteOverLoopback(c.write);
    ASSERT_TRUE(out);
    // "<7>" is the prefix that the journal reads as syslog priority debug. Here the whole line is
    // compared, prefix included.
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{"<7>" + c.trace});
  }
}

TEST_F(TraceLines, NoTraceForAFailedWrite) {
  for (const auto& c : WriterCases()) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    tcp::socket closed(io);
    ASSERT_TRUE(test::RunBounded(io, c.write(closed)));
  }
  // Checked once after the loop, so a line from any of the cases is caught, though the message
  // does not name the case.
  EXPECT_TRUE(Bodies().empty());
}

TEST_F(TraceLines, Readers) {
  struct Case {
    const char* name;
    ByteSeq input;
    std::function<bool(ByteSeq)> read;  // true when the read succeeded
    std::vector<std::string> lines;
  };
  // True needs both a reader that finished and an empty error, so a timeout counts as a failed
  // read. Input comes in one piece, as piece sizes are covered by the tables above.
  auto greeting = [](ByteSeq in) {
    auto out = ReadFromMemory(in, kWhole, ReadGreeting);
    return out && !std::get<1>(out->result);
  };
  auto userpass = [](ByteSeq in) {
    auto out = ReadFromMemory(in, kWhole, ReadUserPass);
    return out && !std::get<1>(out->result);
  };
  auto request = [](ByteSeq in) {
    auto out = ReadFromMemory(in, kWhole, ReadRequest);
    return out && !std::get<1>(out->result);
  };
  // The user/pass line gives the name's length and bytes but just the length of the password:
  // "secret" shows up as 0x6 and nothing more. A change that adds the password bytes to the trace
  // fails here.
  const std::vector<Case> cases = {
      {"greeting", B({5, 1, 0}), greeting, {"Got NegotiationRequest: 0x5 0x1 []byte{0x0}\n"}},
      {"greeting, two methods", B({5, 2, 0, 0xff}), greeting,
       {"Got NegotiationRequest: 0x5 0x2 []byte{0x0, 0xff}\n"}},
      {"user/pass: no password in the line", Cat({B({1, 3}), S("bob"), B({6}), S("secret")}),
       userpass, {"Got UserPassNegotiationRequest: 0x1 0x3 []byte{0x62, 0x6f, 0x62} 0x6\n"}},
      {"request, domain with its length octet", B({5, 1, 0, 3, 3, 'd', 'b', '1', 0, 0x50}), request,
       {"Got Request: 0x5 0x1 0x0 0x3 []byte{0x3, 0x64, 0x62, 0x31} []byte{0x0, 0x50}\n"}},
      {"request IPv4", B({5, 3, 0x10, 1, 10, 0, 0, 1, 0x1f, 0x90}), request,
       {"Got Request: 0x5 0x3 0x10 0x1 []byte{0xa, 0x0, 0x0, 0x1} []byte{0x1f, 0x90}\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLog();
    // Checked separately from the log, so a failed read is not mistaken for a missing trace line.
    EXPECT_TRUE(c.read(c.input));
    EXPECT_EQ(Bodies(), c.lines);
  }
}

TEST_F(TraceLines, NoTraceForAFailedRead) {
  // One input for each way to fail: wrong version, zero methods, and an end inside the methods.
  const std::vector<ByteSeq> bad = {B({4, 1, 0}), B({5, 0}), B({5, 2, 0})};
  for (const auto& in : bad) {
    auto out = ReadFromMemory(in, kWhole, ReadGreeting);
    ASSERT_TRUE(out);
    // Makes sure the read really failed; a success would make the empty log at the end mean
    // something else.
    EXPECT_TRUE(std::get<1>(out->result));
  }
  // A wrong version, a password length of 0, and a password cut short after one of its two bytes.
  for (const auto& in : {B({5, 1, 'u', 1, 'p'}), B({1, 1, 'u', 0}), B({1, 1, 'u', 2, 'p'})}) {
    auto out = ReadFromMemory(in, kWhole, ReadUserPass);
    ASSERT_TRUE(out);
    EXPECT_TRUE(std::get<1>(out->result));
  }
  // A wrong version, an unknown address type, and a port with its second byte missing.
  for (const auto& in : {B({4, 1, 0, 1}), B({5, 1, 0, 2}), B({5, 1, 0, 1, 1, 2, 3, 4, 0})}) {
    auto out = ReadFromMemory(in, kWhole, ReadRequest);
    ASSERT_TRUE(out);
    EXPECT_TRUE(std::get<1>(out->result));
  }
  EXPECT_TRUE(Bodies().empty());
}

TEST(TraceOff, NoLinesWhenDebugIsOff) {
  // If another test leaves the switch on, this stops here with the cause instead of failing later
  // on unexpected lines.
  ASSERT_FALSE(DebugOn());
  test::LogCapture capture;
  auto g = ReadFromMemory(B({5, 1, 0}), kWhole, ReadGreeting);
  auto u = ReadFromMemory(B({1, 1, 'u', 1, 'p'}), kWhole, ReadUserPass);
  auto r = ReadFromMemory(B({5, 1, 0, 1, 1, 2, 3, 4, 0, 1}), kWhole, ReadRequest);
  // The optionals are dereferenced below, so all three readers must have finished first.
  ASSERT_TRUE(g && u && r);
  // The reads have to succeed for the test to mean anything: a failed read writes no trace even
  // with Debug on.
  EXPECT_FALSE(std::get<1>(g->result));
  EXPECT_FALSE(std::get<1>(u->result));
  EXPECT_FALSE(std::get<1>(r->result));
  for (const auto& c : WriterCases()) ASSERT_TRUE(test::WriteOverLoopback(c.write));
  // One check covers the three reads and all the writes, because the capture is not cleared in
  // between.
  EXPECT_TRUE(capture.Lines().empty());
}

}  // namespace
}  // namespace socks5
