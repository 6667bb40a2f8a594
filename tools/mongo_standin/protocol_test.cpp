// Handshake, message framing, cursors, errors and the database-level commands.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "tools/mongo_standin/standin_fixture.h"

namespace mongo_standin::testing {
namespace {

using ::testing::ElementsAre;

// A bare socket speaking the wire format, for what the driver never sends.
class RawConnection {
 public:
  // Connects over IPv4 loopback, with port and address in network byte order. A failed connection
  // is recorded as a test failure, though the object still exists.
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  }
  ~RawConnection() { ::close(fd_); }

  void Send(int32_t op_code, const std::string& payload) { SendBytes(Frame(op_code, payload)); }
  // A whole message under the next request id, to be sent with SendBytes.
  std::string Frame(int32_t op_code, const std::string& payload) {
    std::string msg;
    // The length counts the 16 header bytes, so a 9-byte payload gives 25. Ids start at 1 and are
    // taken when a message is framed, not when it is sent; the zero is the response-to field,
    // unused in requests.
    const int32_t header[4] = {static_cast<int32_t>(16 + payload.size()), ++request_id_, 0, op_code};
    msg.append(reinterpret_cast<const char*>(header), sizeof(header));
    return msg + payload;
  }
  // Returns void because ASSERT_EQ can leave a function only that way. A partial send fails the
  // test.
  void SendBytes(std::string_view bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
  // Returns the op code and the body after the header of the answer to
  // `request_id` (the last request sent when 0).
  std::pair<int32_t, std::string> Receive(int32_t request_id = 0) {
    int32_t header[4];
    // Op code 0 reports that the connection ended before a full message came, which the
    // broken-frame test relies on.
    if (!ReadAll(reinterpret_cast<char*>(header), sizeof(header))) return {0, {}};
    std::string body(static_cast<size_t>(header[0]) - 16, '\0');
    if (!ReadAll(body.data(), body.size())) return {0, {}};
    // The default compares with the last id framed. When several messages are framed before the
    // first answer is read, the caller must pass the id.
    EXPECT_EQ(header[2], request_id ? request_id : request_id_) << "answers name the request";
    return {header[3], body};
  }

 private:
  // A stream may deliver fewer bytes than asked for, so reading goes on until n have arrived. Zero
  // from recv means the peer closed, and a negative result is an error; both end the read.
  bool ReadAll(char* p, size_t n) {
    while (n > 0) {
      const ssize_t r = ::recv(fd_, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  int fd_;
  int32_t request_id_ = 0;
};

std::string Raw(const bson_t* b) { return std::string(reinterpret_cast<const char*>(bson_get_data(b)), b->len); }

// Builds the OP_QUERY body: 4 flag bytes, the namespace with its terminating NUL, two 4-byte
// counts and the query document.
std::string OpQuery(const std::string& ns, const bson_t* query) {
  std::string p(4, '\0');  // flags
  p += ns;
  p.push_back('\0');
  p.append(8, '\0');  // skip, number to return
  return p + Raw(query);
}

// Builds an OP_MSG body of 4 flag bytes, one section-kind byte of 0 and the document. Answers have
// the same layout, which is why the tests read their document from offset 5.
std::string OpMsg(uint32_t flags, const bson_t* body) {
  std::string p(reinterpret_cast<const char*>(&flags), 4);
  p.push_back('\0');
  return p + Raw(body);
}

// The BSON view borrows the bytes without copying, so they must outlive it, and there is nothing
// to destroy. Bytes that do not form a document of exactly this length give "<bad>", which then
// fails the caller's text search.
std::string DocJson(const std::string& bytes) {
  bson_t b;
  if (!bson_init_static(&b, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) return "<bad>";
  return ToJson(&b);
}

using ProtocolTest = StandinTest;

TEST_F(ProtocolTest, LegacyHandshakeAnswersAndOtherLegacyQueriesAreRefused) {
  RawConnection conn(server_->port());
  conn.Send(2004, OpQuery("admin.$cmd", J(R"({"isMaster": 1, "helloOk": true})").get()));
  auto [op, body] = conn.Receive();
  ASSERT_EQ(op, 1) << "OP_REPLY";
  // An OP_REPLY body starts with 20 bytes: flags (4), cursor id (8), starting position (4) and
  // document count (4). The count is therefore at offset 16 and the first document at 20, and this
  // check guards both reads.
  ASSERT_GT(body.size(), 20u);
  int32_t returned;
  std::memcpy(&returned, body.data() + 16, 4);
  EXPECT_EQ(returned, 1);
  Bson reply = J(DocJson(body.substr(20)));
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, reply.get(), "ismaster"));
  EXPECT_TRUE(bson_iter_as_bool(&it));
  ASSERT_TRUE(bson_iter_init_find(&it, reply.get(), "maxWireVersion"));
  EXPECT_GE(bson_iter_as_int64(&it), 8);
  EXPECT_FALSE(bson_iter_init_find(&it, reply.get(), "logicalSessionTimeoutMinutes"))
      << "sessions are not offered";
  EXPECT_FALSE(bson_iter_init_find(&it, reply.get(), "topologyVersion"))
      << "streaming monitoring is not offered";

  // A find sent the legacy way still gets a well-formed OP_REPLY, with the refusal carried as
  // error 352 inside its document.
  conn.Send(2004, OpQuery("test.$cmd", J(R"({"find": "c"})").get()));
  auto [op2, body2] = conn.Receive();
  ASSERT_EQ(op2, 1);
  const std::string refused = DocJson(body2.substr(20));
  EXPECT_NE(refused.find("352"), std::string::npos) << refused;
}

TEST_F(ProtocolTest, OpMsgHelloAndMoreToComeWrites) {
  RawConnection conn(server_->port());
  conn.Send(2013, OpMsg(0, J(R"({"hello": 1, "$db": "admin"})").get()));
  auto [op, body] = conn.Receive();
  ASSERT_EQ(op, 2013);
  const std::string hello = DocJson(body.substr(5));
  EXPECT_NE(hello.find(R"("isWritablePrimary" : true)"), std::string::npos) << hello;

  // moreToCome: the write is done but not answered; the next request is.
  conn.Send(2013, OpMsg(2, J(R"({"insert": "quiet", "documents": [{"_id": 1}], "$db": "test"})").get()));
  conn.Send(2013, OpMsg(0, J(R"({"ping": 1, "$db": "admin"})").get()));
  // Receive expects the id of the ping, the last request framed, so an answer to the quiet insert
  // would fail here.
  auto [op2, body2] = conn.Receive();
  ASSERT_EQ(op2, 2013);
  EXPECT_NE(DocJson(body2.substr(5)).find(R"("ok" : 1)"), std::string::npos);
  // Reads through the driver, not the raw socket, to show that the unanswered write really took
  // place.
  EXPECT_THAT(Ids(Coll("quiet").get(), "{}"), ElementsAre(1));

  // A body without $db is refused, a broken frame closes the connection.
  conn.Send(2013, OpMsg(0, J(R"({"ping": 1})").get()));
  EXPECT_NE(DocJson(conn.Receive().second.substr(5)).find("40571"), std::string::npos);
  // The explicit length keeps the NUL bytes in the string. After the flags and kind byte comes a
  // document length of 0x30, or 48, with no document behind it.
  conn.Send(2013, std::string("\0\0\0\0\0\x30\0\0\0", 9));
  EXPECT_EQ(conn.Receive().first, 0);
}

// Requests are framed by their lengths however their bytes arrive: several
// in one segment, one in pieces, one longer than a read, one behind another.
TEST_F(ProtocolTest, RequestsAreFramedHoweverTheirBytesArrive) {
  RawConnection conn(server_->port());
  // Framing inside the lambda consumes a request id, so messages must be built in the order in
  // which they are sent.
  auto insert = [&](int id, const std::string& text) {
    return conn.Frame(2013, OpMsg(0, J(R"({"insert": "framed", "documents": [{"_id": )" + std::to_string(id) +
                                       R"(, "t": ")" + text + R"("}], "$db": "test"})")
                                         .get()));
  };
  const std::string big(200 * 1024, 'x');
  struct Round {
    std::vector<std::string> messages;
    std::vector<size_t> cuts;  // sent in pieces cut at these offsets of the messages' bytes
  };
  std::vector<Round> rounds;
  rounds.push_back({{insert(1, "a"), insert(2, "b"), insert(3, "c")}, {}});
  // The cuts fall inside the 16-byte header (7), right after the flags (20) and inside the
  // document (30).
  rounds.push_back({{insert(4, "d")}, {7, 20, 30}});
  rounds.push_back({{insert(5, big), insert(6, "f")}, {}});
  // The first piece is exactly the header, and the second ends in the middle of the large text.
  rounds.push_back({{insert(7, big)}, {16, 70000}});
  // Built apart from its round because the cuts are measured from its size: the first piece
  // carries all of it plus 10 bytes of the next header.
  const std::string eighth = insert(8, "g");
  rounds.push_back({{eighth, insert(9, "h")}, {eighth.size() + 10, eighth.size() + 40}});  // a message and a bit
  // Follows the ids handed out by Frame. All nine messages are framed before the first is sent, so
  // the default of Receive would expect id 9 for every answer.
  int32_t first_id = 1;
  for (const auto& round : rounds) {
    std::string bytes;
    for (const auto& m : round.messages) bytes += m;
    size_t from = 0;
    // Cuts must be in ascending order, as each piece runs from the previous cut to this one. The
    // send after the loop carries the remainder, or everything when there are no cuts.
    for (size_t cut : round.cuts) {
      conn.SendBytes(std::string_view(bytes).substr(from, cut - from));
      from = cut;
    }
    conn.SendBytes(std::string_view(bytes).substr(from));
    // Answers must arrive in the order of the requests, even when several requests were sent
    // together.
    for (size_t i = 0; i < round.messages.size(); ++i) {
      auto [op, body] = conn.Receive(first_id++);
      ASSERT_EQ(op, 2013);
      EXPECT_NE(DocJson(body.substr(5)).find(R"("n" : 1)"), std::string::npos) << DocJson(body.substr(5));
    }
  }
  EXPECT_THAT(Ids(Coll("framed").get(), "{}"), ElementsAre(1, 2, 3, 4, 5, 6, 7, 8, 9));
}

TEST_F(ProtocolTest, ErrorsCarryCodeCodeNameAndMessage) {
  const struct {
    const char* command;
    int code;
    const char* code_name;
  } cases[] = {
      {R"({"frobnicate": 1})", 59, "CommandNotFound"},
      {R"({"getMore": {"$numberLong": "12345"}, "collection": "c"})", 43, "CursorNotFound"},
      {R"({"dropIndexes": "nothing", "index": "x_1"})", 26, "NamespaceNotFound"},
      {R"({"delete": "c", "deletes": [{"q": {}, "limit": 5}]})", 0, nullptr},  // a write error, below
  };
  for (const auto& c : cases) {
    bson_error_t err;
    Bson reply = Command(c.command, "test", &err);
    // The row without a code name fails inside its write result and not as a command, so the
    // top-level checks below do not fit it.
    if (!c.code_name) continue;
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, reply.get(), "ok")) << c.command;
    EXPECT_EQ(bson_iter_as_double(&it), 0.0);
    ASSERT_TRUE(bson_iter_init_find(&it, reply.get(), "code"));
    EXPECT_EQ(bson_iter_as_int64(&it), c.code) << c.command;
    ASSERT_TRUE(bson_iter_init_find(&it, reply.get(), "codeName"));
    EXPECT_STREQ(bson_iter_utf8(&it, nullptr), c.code_name);
    EXPECT_TRUE(bson_iter_init_find(&it, reply.get(), "errmsg"));
  }
  Bson reply = Command(R"({"delete": "c", "deletes": [{"q": {}, "limit": 5}]})");
  // The dotted path steps through the array by index, to the code of the first write error.
  bson_iter_t it, code;
  ASSERT_TRUE(bson_iter_init(&it, reply.get()) && bson_iter_find_descendant(&it, "writeErrors.0.code", &code))
      << ToJson(reply.get());
  EXPECT_EQ(bson_iter_as_int64(&code), 9);
}

TEST_F(ProtocolTest, CursorsLongerThanOneBatch) {
  auto c = Coll("many");
  // docs owns the documents and ptrs only borrows them for the insert call, so docs must stay
  // alive until that returns.
  std::vector<Bson> docs;
  std::vector<const bson_t*> ptrs;
  for (int i = 0; i < 250; ++i) docs.push_back(J(R"({"_id": )" + std::to_string(i) + "}"));
  for (auto& d : docs) ptrs.push_back(d.get());
  bson_error_t err;
  ASSERT_TRUE(mongoc_collection_insert_many(c.get(), ptrs.data(), ptrs.size(), nullptr, nullptr, &err));

  // The sizes cover the batch edges: a limit of 150 with batches of 100 needs a short second batch
  // of 50, and a batch size of 0 opens the cursor with no documents in the first batch.
  const struct {
    const char* opts;
    size_t count;
  } cases[] = {
      {"{}", 250},  // 101 first, the rest by getMore
      {R"({"batchSize": 7})", 250},
      {R"({"batchSize": 100, "limit": 150})", 150},
      {R"({"batchSize": 0})", 250},
      {R"({"limit": 20, "singleBatch": true})", 20},
      {R"({"sort": {"_id": -1}, "batchSize": 30})", 250},
  };
  for (const auto& cs : cases) {
    const auto got = Find(c.get(), "{}", cs.opts);
    EXPECT_EQ(got.size(), cs.count) << cs.opts;
    std::set<std::string> unique(got.begin(), got.end());
    // The count alone would miss one document skipped and another repeated; the set exposes that.
    EXPECT_EQ(unique.size(), got.size()) << cs.opts << ": no document twice";
  }
  // Cursors read to the end must already be gone, without being closed by the client.
  EXPECT_EQ(server_->commands().OpenCursors(), 0u);

  // A cursor closed part way is killed on the server.
  CursorPtr cur(mongoc_collection_find_with_opts(c.get(), J("{}").get(), J(R"({"batchSize": 10})").get(), nullptr));
  const bson_t* doc;
  ASSERT_TRUE(mongoc_cursor_next(cur.get(), &doc));
  // One batch of 10 out of 250 has been fetched, so the server still has to hold the cursor.
  EXPECT_EQ(server_->commands().OpenCursors(), 1u);
  cur.reset();
  // The ping makes a round trip after the close, so the count is read once the server has answered
  // a later request.
  ASSERT_TRUE(mongoc_client_command_simple(client_.get(), "admin", J(R"({"ping": 1})").get(), nullptr, nullptr, &err));
  EXPECT_EQ(server_->commands().OpenCursors(), 0u);

  // Aggregation results come through the same cursors.
  CursorPtr agg(mongoc_collection_aggregate(c.get(), MONGOC_QUERY_NONE, J(R"([{"$match": {}}])").get(),
                                            J(R"({"batchSize": 40})").get(), nullptr));
  size_t n = 0;
  while (mongoc_cursor_next(agg.get(), &doc)) ++n;
  // With batches of 40 this takes six full ones and a last one of 10.
  EXPECT_EQ(n, 250u);
}

TEST_F(ProtocolTest, DatabaseAndCollectionCommands) {
  bson_error_t err;
  auto a = Coll("alpha", "dbone");
  // The insert creates collection and database implicitly, while beta is created explicitly; both
  // must be listed.
  Insert(a.get(), {R"({"_id": 1})"});
  mongoc_database_t* db = mongoc_client_get_database(client_.get(), "dbone");
  mongoc_collection_t* created = mongoc_database_create_collection(db, "beta", nullptr, &err);
  ASSERT_NE(created, nullptr) << err.message;
  mongoc_collection_destroy(created);
  // Creating an existing collection returns no handle, so there is nothing to destroy on this
  // path.
  EXPECT_EQ(mongoc_database_create_collection(db, "beta", nullptr, &err), nullptr);
  EXPECT_EQ(err.code, 48u);

  // Copies the names and frees the driver's array. A null list, which the driver returns on error,
  // gives an empty result.
  auto names = [&] {
    std::vector<std::string> out;
    char** list = mongoc_database_get_collection_names_with_opts(db, nullptr, &err);
    for (char** p = list; p && *p; ++p) out.emplace_back(*p);
    bson_strfreev(list);
    return out;
  };
  EXPECT_THAT(names(), ElementsAre("alpha", "beta"));
  EXPECT_TRUE(mongoc_database_has_collection(db, "beta", &err));

  char** dbs = mongoc_client_get_database_names_with_opts(client_.get(), nullptr, &err);
  std::vector<std::string> db_names;
  for (char** p = dbs; p && *p; ++p) db_names.emplace_back(*p);
  bson_strfreev(dbs);
  // Checks for membership only, since the server may list other databases as well.
  EXPECT_THAT(db_names, ::testing::Contains("dbone"));

  auto b = Coll("beta", "dbone");
  EXPECT_TRUE(mongoc_collection_drop(b.get(), &err)) << err.message;
  EXPECT_THAT(names(), ElementsAre("alpha"));
  EXPECT_TRUE(mongoc_database_drop(db, &err)) << err.message;
  // The client-side handle outlives the drop and can still be queried. It is released separately
  // below.
  EXPECT_TRUE(names().empty());
  mongoc_database_destroy(db);

  Bson info = Command(R"({"buildInfo": 1})", "admin", &err);
  bson_iter_t it;
  EXPECT_TRUE(bson_iter_init_find(&it, info.get(), "version"));
  // Sessions are not offered in the handshake, yet the command that ends them must still be
  // accepted.
  Command(R"({"endSessions": []})", "admin", &err);
  EXPECT_EQ(err.code, 0u) << err.message;
}

}  // namespace
}  // namespace mongo_standin::testing
