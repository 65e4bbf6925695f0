// The mailbox protocol on both stores, and the service as run at scale:
// PostgreSQL with two service processes behind nginx, what one process
// writes read through the other, quotas counted across both, a process
// killed and the database restarted while collectors upload.

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sodium.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "orvanta/common/file.h"
#include "orvanta/mailbox/client.h"
#include "orvanta/testsupport/local_server.h"
#include "pg_store.h"
#include "service.h"
#include "stack_control.h"

namespace orvanta::mailbox {
namespace {

using orvanta::testing::ClientFor;
using orvanta::testing::PrefixOf;
using orvanta::testing::Stack;

constexpr char kSecret[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567ABCDEFGHIJKLMNOPQRST";

// Mailbox n of a test: its own identifier and token.
Keys BoxKeys(int n) {
  // The identifier is random, so two calls with the same n give two different mailboxes, and tests
  // on the shared stack do not meet each other's. Keep the result to reach the same mailbox again.
  // The encryption key is the same for all.
  Keys k = Derive(kSecret).value();
  randombytes_buf(k.ID.data(), k.ID.size());
  // n becomes one byte, so tokens differ for n from 0 to 255.
  k.Token[0] = static_cast<std::uint8_t>(n);
  return k;
}

// Each call takes a fresh nonce: the same content gives other bytes but the same length, 56 more
// than the content.
std::string Envelope(const Keys& keys, Kind kind, const Bytes& plain, std::uint16_t meters = 3) {
  Bytes env = SealNew(keys.Key, kind, 1765000000, meters, plain).value();
  return std::string(env.begin(), env.end());
}

httplib::Headers Bearer(const Keys& keys, const std::string& client = "") {
  httplib::Headers h = {{"Authorization", "Bearer " + keys.TokenHex()}};
  // With no client given, the header is left out and the service sees the address the connection
  // supplies.
  if (!client.empty()) h.emplace("X-Forwarded-For", client);
  return h;
}

// The status of the answer, or -1 when none came, for example because the process was killed. The
// base is split into the server for ClientFor and the path in front for PrefixOf.
int Put(const std::string& base, const Keys& keys, const std::string& what, const std::string& body,
        const std::string& client = "") {
  auto res = ClientFor(base).Put(PrefixOf(base) + "/mailbox/" + keys.IDHex() + what, Bearer(keys, client), body,
                                 "application/octet-stream");
  return res ? res->status : -1;
}

// One stack for the cases that share it: started when first asked for,
// stopped when the tests end.
class SharedStack : public ::testing::Environment {
 public:
  static Stack& Get() {
    // Created at the first call, so a run limited to other tests starts no database. The limits
    // given here, 40 new mailboxes an hour and 2 pages each, are what the tests on counting rely
    // on. The check has no lock, as tests run one after the other.
    if (!stack_) stack_ = std::make_unique<Stack>("--new-per-hour 40 --max-pages 2");
    return *stack_;
  }
  // Stops the processes when the test run ends and does not leave that to the destruction of
  // static objects at exit.
  void TearDown() override { stack_.reset(); }

 private:
  static inline std::unique_ptr<Stack> stack_;
};
// The variable exists for its initializer, which registers the environment before main runs.
// GoogleTest takes over ownership of the object.
const auto* const kSharedStack = ::testing::AddGlobalTestEnvironment(new SharedStack);

Stack& Shared() { return SharedStack::Get(); }

// The protocol as the program's client meets it, on each kind of store.
class ProtocolTest : public ::testing::TestWithParam<std::string> {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running, so a stack that did not start gives
  // its reason once and no errors that follow from it.
  void SetUp() override {
    if (GetParam() == "postgres") {
      ASSERT_TRUE(Shared().Started()) << Shared().Why();
      base_ = Shared().Url();
      return;
    }
    dir_ = std::filesystem::temp_directory_path() / ("orvanta-mbx-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    // The service runs inside the test process here, with its default limits, and not as a
    // separate program.
    service_ = std::make_unique<tools::MailboxService>(dir_, 0);
    service_->Register(server_.Http(), "/v1");
    server_.Start();
    base_ = server_.Base("/v1");
  }
  void TearDown() override {
    // Also called for postgres, where server_ was never started, so Stop has to accept that.
    server_.Stop();
    // dir_ is empty in the postgres case, where there is no folder to remove.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  int CollectorUpload(const Keys& keys, const Bytes& plain, std::uint16_t meters = 3) {
    // Each its own client address: the shared stack allows few new mailboxes per address.
    return Put(base_, keys, "/data", Envelope(keys, KindData, plain, meters), "192.0.2." + std::to_string(++clients_));
  }
  // Returns no bytes on any failure, so comparing with a config that is not empty covers the
  // status as well.
  Bytes CollectorConfig(const Keys& keys) {
    auto res = ClientFor(base_).Get(PrefixOf(base_) + "/mailbox/" + keys.IDHex() + "/config", Bearer(keys));
    if (!res || res->status != 200) return {};
    return Bytes(res->body.begin(), res->body.end());
  }

  std::string base_;
  std::filesystem::path dir_;
  std::unique_ptr<tools::MailboxService> service_;
  // Destroyed before service_, whose handlers it holds.
  LocalServer server_;
  Keys keys_ = BoxKeys(1);
  // Shared by the tests for both stores, so an address is not used again within the run.
  static inline std::atomic<int> clients_{0};
};

TEST_P(ProtocolTest, UploadFetchAndUnchanged) {
  // The client has to cope with slashes at the end of the address it is given.
  Client client(base_ + "//");
  auto waiting = client.Status(keys_);
  ASSERT_FALSE(waiting);
  EXPECT_TRUE(IsNotFound(waiting.error()));
  EXPECT_EQ(waiting.error().Text(), "Warte auf die erste Übertragung des Geräts.");
  // Putting a text in front of the error must not hide its kind: IsNotFound still recognizes it.
  EXPECT_TRUE(IsNotFound(Error::Wrap("Gerät 1", client.Data(keys_, "").error())));

  // 201 for the upload that creates the mailbox; the second one below gets 204.
  ASSERT_EQ(CollectorUpload(keys_, Bytes{1, 2, 3}), 201);
  auto data = client.Data(keys_, "").value();
  EXPECT_FALSE(data.Unchanged);
  EXPECT_FALSE(data.ETag.empty());
  EXPECT_EQ(Open(keys_.Key, data.Envelope)->Plain, (Bytes{1, 2, 3}));

  // With the tag of what the caller already has, only the tag comes back and no envelope.
  auto same = client.Data(keys_, data.ETag).value();
  EXPECT_TRUE(same.Unchanged);
  EXPECT_EQ(same.ETag, data.ETag);
  EXPECT_TRUE(same.Envelope.empty());

  ASSERT_EQ(CollectorUpload(keys_, Bytes{4}), 204);
  auto newer = client.Data(keys_, data.ETag).value();
  EXPECT_FALSE(newer.Unchanged);
  EXPECT_NE(newer.ETag, data.ETag);

  auto status = client.Status(keys_).value();
  ASSERT_TRUE(status.Data);
  EXPECT_EQ(status.Data->Meters, 3);
  EXPECT_EQ(status.Data->ETag, newer.ETag);
  // The time comes from the envelope's header and is not the time of arrival. The meter count
  // above is from the same header, which can be read without the key.
  EXPECT_EQ(status.Data->Created, Instant(std::chrono::seconds(1765000000)));
  EXPECT_FALSE(status.Config);
  EXPECT_FALSE(status.Notify);
}

TEST_P(ProtocolTest, TokenMustBelongToTheMailbox) {
  ASSERT_EQ(CollectorUpload(keys_, Bytes{1}), 201);
  Keys wrong = keys_;
  // One flipped bit, with the identifier left as it is.
  wrong.Token[0] ^= 1;
  Client client(base_);
  auto status = client.Status(wrong);
  EXPECT_EQ(status.error().Text(), "Zugang abgelehnt: Das Geheimnis passt nicht zu den Daten des Geräts.");
  EXPECT_TRUE(status.error().Is(ErrUnauthorized));
  EXPECT_EQ(CollectorUpload(wrong, Bytes{1}), 401);  // the first token stays bound
  // Only a data envelope creates a mailbox, and only with a token of 64 hex digits.
  const Keys other = BoxKeys(2);
  EXPECT_EQ(Put(base_, other, "/config", Envelope(other, KindConfig, {})), 404);
  EXPECT_EQ(Put(base_, other, "/data", "not an envelope"), 400);
  // The envelope is a valid one, so the token alone causes the refusal. The check after it shows
  // that nothing was created.
  auto res = ClientFor(base_).Put(PrefixOf(base_) + "/mailbox/" + other.IDHex() + "/data",
                                  {{"Authorization", "Bearer short"}}, Envelope(other, KindData, {}),
                                  "application/octet-stream");
  EXPECT_EQ(res->status, 401);
  EXPECT_TRUE(IsNotFound(client.Status(other).error()));
}

TEST_P(ProtocolTest, ConfigNotifyPagesAndDelete) {
  Client client(base_);
  Bytes config = SealNew(keys_.Key, KindConfig, 1, 0, Bytes{'{', '}'}).value();
  // The client reports a missing mailbox here too, as a config cannot create one.
  EXPECT_TRUE(IsNotFound(client.PutConfig(keys_, config).error()));
  ASSERT_EQ(CollectorUpload(keys_, Bytes{1}), 201);
  ASSERT_TRUE(client.PutConfig(keys_, config));
  EXPECT_EQ(CollectorConfig(keys_), config);

  ASSERT_TRUE(client.PutNotify(keys_, "verwalter@example.org", "Lindenweg 4"));
  auto notify = client.Status(keys_)->Notify;
  ASSERT_TRUE(notify);
  EXPECT_EQ(notify->Email, "verwalter@example.org");
  EXPECT_EQ(notify->Label, "Lindenweg 4");
  // Two empty texts take the entry away; the status then shows none at all.
  ASSERT_TRUE(client.PutNotify(keys_, "", ""));
  EXPECT_FALSE(client.Status(keys_)->Notify);

  const std::string page = "0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(client.PutPage(keys_, page, Bytes{9, 9}));
  auto tenant = ClientFor(base_);
  // Fetched without a token, unlike config and data.
  auto body = tenant.Get(PrefixOf(base_) + "/mailbox/" + keys_.IDHex() + "/pages/" + page);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->status, 200);
  EXPECT_EQ(body->body, std::string("\x09\x09"));
  auto viewer = tenant.Get(PrefixOf(base_) + "/w/" + keys_.IDHex() + "/" + page);
  ASSERT_TRUE(viewer);
  EXPECT_NE(viewer->body.find("crypto.subtle"), std::string::npos);
  ASSERT_TRUE(client.DeletePage(keys_, page));
  // A second deletion finds no page and gives the client's common text for a 404. Deleting a whole
  // mailbox twice counts as success, as the end of this test shows.
  EXPECT_EQ(client.DeletePage(keys_, page).error().Text(), "Warte auf die erste Übertragung des Geräts.");

  ASSERT_TRUE(client.Delete(keys_));
  EXPECT_TRUE(IsNotFound(client.Status(keys_).error()));
  EXPECT_TRUE(client.Delete(keys_));  // 404 counts as done
}

TEST_P(ProtocolTest, TextThatIsNotPrintableIsRefusedAlikeOnEachStore) {
  // The library hands header values on percent-decoded: these arrive as
  // the bytes 0xff, a NUL and a line feed.
  for (const std::string mac : {"%ff", "ab%00cd", "ab%0acd"}) {
    // PostgreSQL text cannot hold a NUL, while a file can. The answer has to be the same 400 on
    // both stores, and the refusal must come before a mailbox is made.
    auto res = ClientFor(base_).Put(PrefixOf(base_) + "/mailbox/" + keys_.IDHex() + "/data",
                                    {{"Authorization", "Bearer " + keys_.TokenHex()}, {"X-Collector-MAC", mac},
                                     {"X-Forwarded-For", "192.0.2." + std::to_string(++clients_)}},
                                    Envelope(keys_, KindData, {1}), "application/octet-stream");
    ASSERT_TRUE(res) << mac;
    EXPECT_EQ(res->status, 400) << mac;
  }
  Client client(base_);
  const auto none = client.Status(keys_);
  ASSERT_FALSE(none) << "no mailbox made";
  EXPECT_TRUE(IsNotFound(none.error()));
  auto res = ClientFor(base_).Put(PrefixOf(base_) + "/mailbox/" + keys_.IDHex() + "/data",
                                  {{"Authorization", "Bearer " + keys_.TokenHex()}, {"X-Collector-MAC", "8C:4F:00:1A:2B:3C"},
                                   {"X-Forwarded-For", "192.0.2." + std::to_string(++clients_)}},
                                  Envelope(keys_, KindData, {1}), "application/octet-stream");
  ASSERT_TRUE(res);
  // 201 and not 204 shows once more that the refused uploads left nothing behind.
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(client.Status(keys_)->MAC, "8C:4F:00:1A:2B:3C");

  const auto notify = [&](const std::string& json) {
    auto r = ClientFor(base_).Put(PrefixOf(base_) + "/mailbox/" + keys_.IDHex() + "/notify", Bearer(keys_), json,
                                  "application/json");
    return r ? r->status : -1;
  };
  // In a raw string, the escapes reach the server as plain ASCII and become a NUL or a control
  // character only when the JSON is parsed. A check of the raw body would miss them.
  EXPECT_EQ(notify(R"({"email": "v@example.org", "label": "Haus\u0000 4"})"), 400);
  EXPECT_EQ(notify(R"({"email": "v@example.org", "label": "Haus\u0085 4"})"), 400);
  EXPECT_FALSE(client.Status(keys_)->Notify);
  // Umlauts and the dash are printable and must be stored unchanged.
  EXPECT_EQ(notify(R"({"email": "v@example.org", "label": "Mühlweg 4 – hinten"})"), 204);
  EXPECT_EQ(client.Status(keys_)->Notify->Label, "Mühlweg 4 – hinten");
}

// The generator names the cases after the store. GoogleTest allows only letters, digits and
// underscores in such names.
INSTANTIATE_TEST_SUITE_P(Stores, ProtocolTest, ::testing::Values("files", "postgres"),
                         [](const auto& info) { return info.param; });

// Runs a statement on the stack's database; its rows as text.
std::vector<std::vector<std::string>> Query(const Stack& stack, const std::string& sql) {
  // A connection of its own for each call. A statement that fails is reported as a test failure
  // and gives no rows, and a NULL comes back as an empty text.
  PGconn* conn = PQconnectdb(stack.Database().c_str());
  std::vector<std::vector<std::string>> rows;
  PGresult* r = PQexec(conn, sql.c_str());
  EXPECT_TRUE(PQresultStatus(r) == PGRES_TUPLES_OK || PQresultStatus(r) == PGRES_COMMAND_OK) << PQerrorMessage(conn);
  for (int i = 0; i < PQntuples(r); ++i) {
    auto& row = rows.emplace_back();
    for (int j = 0; j < PQnfields(r); ++j) row.emplace_back(PQgetvalue(r, i, j));
  }
  PQclear(r);
  PQfinish(conn);
  return rows;
}

// The counts the quotas go by against the rows stored: each mailbox's
// pages and bytes, and the whole service's mailboxes and bytes.
void ExpectCountsMatchTheRows(const Stack& stack) {
  // Pages and envelopes are summed per mailbox before the join; joining the plain tables would
  // multiply their rows and inflate the sums. The coalesce turns a mailbox without pages into
  // zeros. No row returned means that all counts agree.
  const auto wrong = Query(stack, R"sql(
SELECT m.id, m.pages, coalesce(p.n, 0), m.bytes, coalesce(p.b, 0) + coalesce(e.b, 0)
FROM mailboxes m
LEFT JOIN (SELECT mailbox, count(*) AS n, sum(size) AS b FROM pages GROUP BY mailbox) p ON p.mailbox = m.id
LEFT JOIN (SELECT mailbox, sum(size) AS b FROM envelopes GROUP BY mailbox) e ON e.mailbox = m.id
WHERE m.pages <> coalesce(p.n, 0) OR m.bytes <> coalesce(p.b, 0) + coalesce(e.b, 0))sql");
  for (const auto& row : wrong) {
    ADD_FAILURE() << "mailbox " << row[0] << ": counts pages " << row[1] << " (stored " << row[2] << "), bytes "
                  << row[3] << " (stored " << row[4] << ")";
  }
  // The service's totals are spread over several rows, so only their sum has to match. The
  // comparison is made on text and needs a moment without uploads under way.
  const auto service = Query(stack, R"sql(
SELECT (SELECT sum(boxes) FROM usage_shards), (SELECT count(*) FROM mailboxes),
       (SELECT sum(bytes) FROM usage_shards),
       (SELECT coalesce(sum(size), 0) FROM pages) + (SELECT coalesce(sum(size), 0) FROM envelopes))sql");
  ASSERT_EQ(service.size(), 1u);
  EXPECT_EQ(service[0][0], service[0][1]) << "mailboxes of the service";
  EXPECT_EQ(service[0][2], service[0][3]) << "bytes of the service";
}

// Sends `n` requests at the same moment, in turn through each process; how
// often each status came back.
std::map<int, int> AtOnce(const Stack& stack, int n, const std::function<int(const std::string& base, int i)>& request) {
  // No request leaves before all n threads are ready, which makes them overlap as far as possible.
  std::latch start(n);
  std::mutex mu;
  std::map<int, int> statuses;
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // i = 0, 1, 2, 3 go to replicas 1, 2, 1, 2. The request runs outside the lock; only the
      // tally is guarded.
      const int status = request(stack.Replica(1 + i % 2), i);
      std::lock_guard lock(mu);
      ++statuses[status];
    });
  }
  for (auto& t : threads) t.join();
  return statuses;
}

class ScaleTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Shared().Started()) << Shared().Why(); }
  // Set when the fixture is constructed, so the shared stack is started before SetUp asks whether
  // it runs.
  Stack& stack_ = Shared();
};

TEST_F(ScaleTest, WhatOneProcessStoresTheOtherServesWithItsTag) {
  const Keys keys = BoxKeys(1);
  const std::string env = Envelope(keys, KindData, Bytes(5000, 1));
  ASSERT_EQ(Put(stack_.Replica(1), keys, "/data", env, "198.51.100.1"), 201);
  const std::string path = PrefixOf(stack_.Replica(2)) + "/mailbox/" + keys.IDHex() + "/data";
  auto got = ClientFor(stack_.Replica(2)).Get(path, Bearer(keys));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->status, 200);
  EXPECT_EQ(got->body, env);
  const std::string tag = got->get_header_value("ETag");
  // Tags have to come out the same in both processes and through nginx, or clients would fetch
  // everything again whenever another process answers. The path is built once, so it relies on the
  // same prefix for all three addresses.
  for (const std::string& base : {stack_.Replica(1), stack_.Replica(2), stack_.Url()}) {
    httplib::Headers h = Bearer(keys);
    h.emplace("If-None-Match", tag);
    auto same = ClientFor(base).Get(path, h);
    ASSERT_TRUE(same) << base;
    EXPECT_EQ(same->status, 304) << base;
    EXPECT_EQ(same->get_header_value("ETag"), tag) << base;
  }
}

TEST_F(ScaleTest, UploadsToOneMailboxThroughBothProcessesEachEndWhole) {
  const Keys keys = BoxKeys(1);
  // The mailbox is created before the threads start, so each later upload replaces an envelope and
  // is answered with 204.
  ASSERT_EQ(Put(stack_.Replica(1), keys, "/data", Envelope(keys, KindData, {0}), "198.51.100.2"), 201);
  std::mutex mu;
  std::map<std::string, std::string> sent;  // tag → body
  int refused = 0;
  auto upload = [&](int replica) {
    for (int i = 0; i < 25; ++i) {
      // Sizes run from 1001 to 3330 and none occurs twice: steps of 97, plus 1 or 2 for the
      // process. A tag, size or body taken from two different uploads would therefore show.
      const std::string env = Envelope(keys, KindData, Bytes(1000 + 97 * i + replica, static_cast<std::uint8_t>(i)));
      const int status = Put(stack_.Replica(replica), keys, "/data", env);
      std::lock_guard lock(mu);
      if (status == 204) {
        sent[tools::ETagOf(env)] = env;
      } else {
        ++refused;
      }
    }
  };
  std::thread one(upload, 1), two(upload, 2);
  one.join();
  two.join();
  EXPECT_EQ(refused, 0);
  auto got = ClientFor(stack_.Url()).Get("/v1/mailbox/" + keys.IDHex() + "/data", Bearer(keys));
  ASSERT_TRUE(got);
  const std::string tag = got->get_header_value("ETag");
  // Which of the 50 uploads came last cannot be known, only that the stored one is one of them.
  ASSERT_TRUE(sent.contains(tag)) << "the stored bytes are one whole upload";
  EXPECT_EQ(got->body, sent[tag]);
  // The tag is worked out again from the bytes received, so it must fit the content and not just
  // be a known one.
  EXPECT_EQ(tools::ETagOf(got->body), tag);
  auto status = Client(stack_.Url()).Status(keys).value();
  EXPECT_EQ(status.Data->ETag, tag);
  EXPECT_EQ(status.Data->Size, got->body.size());
  ExpectCountsMatchTheRows(stack_);
}

TEST_F(ScaleTest, WritesAtTheSameMomentThroughBothProcessesKeepTheCountsExact) {
  const Keys keys = BoxKeys(3);
  ASSERT_EQ(Put(stack_.Replica(1), keys, "/data", Envelope(keys, KindData, {1}), "198.51.100.3"), 201);
  const std::string page(100000, 'p');
  // The same new page eight times at once is one page of 100,000 bytes.
  auto puts = AtOnce(stack_, 8, [&](const std::string& base, int) { return Put(base, keys, "/pages/0c", page); });
  // Creating and replacing a page both answer 204, so the statuses do not show a page counted
  // twice. The counts checked next do.
  EXPECT_EQ(puts[204], 8);
  ExpectCountsMatchTheRows(stack_);
  // One page, and 100000 + 57 = 100057 bytes. The envelope built here only supplies the length, 56
  // bytes more than its one byte of content.
  EXPECT_EQ(Query(stack_, "SELECT pages, bytes FROM mailboxes WHERE id = '" + keys.IDHex() + "'").at(0),
            (std::vector<std::string>{"1", std::to_string(100000 + Envelope(keys, KindData, {1}).size())}));

  // Deleted eight times at once: one deletion, seven "no such page".
  auto deletes = AtOnce(stack_, 8, [&](const std::string& base, int) {
    auto res = ClientFor(base).Delete(PrefixOf(base) + "/mailbox/" + keys.IDHex() + "/pages/0c", Bearer(keys));
    return res ? res->status : -1;
  });
  // Exactly one request may take the page off the counts; a second one doing so would push them
  // below what is stored.
  EXPECT_EQ(deletes[204], 1);
  EXPECT_EQ(deletes[404], 7);
  ExpectCountsMatchTheRows(stack_);

  // The data envelope replaced eight times at once, each of another size.
  auto envelopes = AtOnce(stack_, 8, [&](const std::string& base, int i) {
    // Contents of 3000 to 10000 bytes. Each replacement has to count the difference to the
    // envelope it really replaces, not to one read before another upload changed it.
    return Put(base, keys, "/data", Envelope(keys, KindData, Bytes(3000 + 1000 * i, 1)));
  });
  EXPECT_EQ(envelopes[204], 8);
  ExpectCountsMatchTheRows(stack_);

  // Everyone else still has room.
  const Keys other = BoxKeys(4);
  EXPECT_EQ(Put(stack_.Url(), other, "/data", Envelope(other, KindData, {1}), "198.51.100.4"), 201);
  EXPECT_EQ(Put(stack_.Url(), other, "/pages/01", "x"), 204);
}

TEST_F(ScaleTest, ACountBelowZeroIsTakenAsZeroNeverAsAFullService) {
  const Keys keys = BoxKeys(5);
  ASSERT_EQ(Put(stack_.Url(), keys, "/data", Envelope(keys, KindData, {1}), "198.51.100.5"), 201);
  // Counts gone wrong before: the service's bytes and the mailbox's own.
  Query(stack_, "UPDATE usage_shards SET bytes = bytes - 1000000000000 WHERE shard = 0");
  // Far below zero, so a negative count read as a very large unsigned number would look like a
  // full mailbox. The page and the new mailbox that follow must both be accepted.
  Query(stack_, "UPDATE mailboxes SET bytes = bytes - 1000000000000 WHERE id = '" + keys.IDHex() + "'");
  EXPECT_EQ(Put(stack_.Url(), keys, "/pages/01", "x"), 204);
  const Keys other = BoxKeys(6);
  EXPECT_EQ(Put(stack_.Url(), other, "/data", Envelope(other, KindData, {1}), "198.51.100.6"), 201);
  // Adding the same amount back keeps what the two writes in between have counted, which setting a
  // fixed number would lose.
  Query(stack_, "UPDATE usage_shards SET bytes = bytes + 1000000000000 WHERE shard = 0");
  // The mailbox's counts start again from zero: set right for the checks that follow.
  Query(stack_, "UPDATE mailboxes SET bytes = (SELECT sum(size) FROM envelopes WHERE mailbox = id) + 1 WHERE id = '" +
                    keys.IDHex() + "'");
  // The + 1 in the statement above stands for the one-byte page, as only the envelopes are summed
  // there.
  ExpectCountsMatchTheRows(stack_);
}

TEST_F(ScaleTest, NewMailboxesAndPagesAreCountedAcrossProcesses) {
  // 40 new mailboxes an hour for one client address, wherever they arrive.
  const std::string client = "203.0.113.77";
  // 40 is the limit the shared stack was started with. The uploads alternate, so each process
  // handles 20.
  for (int i = 0; i < 40; ++i) {
    const Keys keys = BoxKeys(i);
    EXPECT_EQ(Put(stack_.Replica(1 + i % 2), keys, "/data", Envelope(keys, KindData, {1}), client), 201) << i;
  }
  // A process that counted only its own 20 would accept these. Both must refuse, which takes a
  // count they share.
  for (int replica : {1, 2}) {
    const Keys keys = BoxKeys(9);
    auto res = ClientFor(stack_.Replica(replica))
                   .Put("/v1/mailbox/" + keys.IDHex() + "/data", Bearer(keys, client), Envelope(keys, KindData, {1}),
                        "application/octet-stream");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 429) << replica;
    EXPECT_FALSE(res->get_header_value("Retry-After").empty());
  }
  // Two pages per mailbox, whichever process stores them.
  const Keys keys = BoxKeys(1);
  // Comes from another address, as the first has used up its share for the hour.
  ASSERT_EQ(Put(stack_.Url(), keys, "/data", Envelope(keys, KindData, {1}), "203.0.113.78"), 201);
  EXPECT_EQ(Put(stack_.Replica(1), keys, "/pages/01", "a"), 204);
  EXPECT_EQ(Put(stack_.Replica(2), keys, "/pages/02", "b"), 204);
  // Replica 1 has stored only one page itself and must still refuse the third.
  EXPECT_EQ(Put(stack_.Replica(1), keys, "/pages/03", "c"), 507);
  EXPECT_EQ(Put(stack_.Replica(2), keys, "/pages/01", "aa"), 204) << "a replaced page is no new one";
}

TEST_F(ScaleTest, TokensAreKeptAsHashesAndANewerSchemaIsRefused) {
  const Keys keys = BoxKeys(1);
  ASSERT_EQ(Put(stack_.Url(), keys, "/data", Envelope(keys, KindData, {1}), "203.0.113.90"), 201);
  PGconn* conn = PQconnectdb(stack_.Database().c_str());
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
  const std::string id = keys.IDHex(), token = keys.TokenHex();
  // The token goes in as 64 hex digits. The query looks for these digits and for the 32 bytes they
  // stand for.
  const char* values[] = {id.c_str(), token.c_str()};
  PGresult* r = PQexecParams(conn,
                             "SELECT length(token_hash), position(convert_to($2, 'UTF8') IN token_hash), "
                             "position(decode($2, 'hex') IN token_hash) FROM mailboxes WHERE id = $1",
                             2, nullptr, values, nullptr, nullptr, 0);
  ASSERT_EQ(PQntuples(r), 1);
  // A 32-byte hash. position counts from 1, so 0 means not found: the stored value holds the token
  // neither as text nor as bytes.
  EXPECT_STREQ(PQgetvalue(r, 0, 0), "32");
  EXPECT_STREQ(PQgetvalue(r, 0, 1), "0");
  EXPECT_STREQ(PQgetvalue(r, 0, 2), "0");
  PQclear(r);

  PQclear(PQexec(conn, "UPDATE orvanta_schema SET version = version + 1"));
  // The version is set back before anything is asserted. An ASSERT leaves the test at once, and
  // the shared database would otherwise stay marked as newer for the tests that follow.
  auto opened = tools::PgStore::Open(stack_.Database(), {}, 1);
  PQclear(PQexec(conn, "UPDATE orvanta_schema SET version = version - 1"));
  PQfinish(conn);
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().Text().find("schema version 2"), std::string::npos) << opened.error().Text();
}

// Every file below `dir` with its content.
std::map<std::string, std::string> Files(const std::filesystem::path& dir) {
  // Keyed by full path, so a file added, removed or changed makes two results differ. A file that
  // cannot be read appears as empty.
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files[entry.path().string()] = ReadWholeFile(entry.path().string()).value_or("");
  }
  return files;
}

TEST_F(ScaleTest, AFolderStoreIsCopiedWholeAndAgainWithoutChange) {
  const auto dir = std::filesystem::temp_directory_path() / ("orvanta-copy-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::vector<Keys> boxes = {BoxKeys(1), BoxKeys(2)};
  {
    // The service lives only in this block. By the time the copy runs, server and service are gone
    // and nothing else writes to the folder. Between them, the two mailboxes hold data, config,
    // notify and a page.
    tools::MailboxService folder(dir, 0);
    LocalServer server;
    folder.Register(server.Http(), "/v1");
    server.Start();
    Client client(server.Base("/v1"));
    for (const Keys& keys : boxes) ASSERT_EQ(Put(server.Base("/v1"), keys, "/data", Envelope(keys, KindData, {7})), 201);
    ASSERT_TRUE(client.PutConfig(boxes[0], SealNew(boxes[0].Key, KindConfig, 1, 0, Bytes{'{', '}'}).value()));
    ASSERT_TRUE(client.PutNotify(boxes[0], "verwalter@example.org", "Haus"));
    ASSERT_TRUE(client.PutPage(boxes[1], "0a", Bytes(3000, 5)));
  }
  const auto before = Files(dir);
  // The quotes keep a database string with spaces together as one argument for the shell.
  const std::string copy = orvanta::testing::MailboxProgram() + " --copy-from " + dir.string() + " --database '" +
                           stack_.Database() + "' >/dev/null";
  ASSERT_EQ(std::system(copy.c_str()), 0);
  ASSERT_EQ(std::system(copy.c_str()), 0) << "a second copy changes nothing and checks again";
  EXPECT_EQ(Files(dir), before) << "the folder is only read";

  Client client(stack_.Url());
  auto status = client.Status(boxes[0]).value();
  ASSERT_TRUE(status.Config);
  ASSERT_TRUE(status.Notify);
  EXPECT_EQ(status.Notify->Label, "Haus");
  auto data = client.Data(boxes[0], "").value();
  // The folder store keeps the envelope as it was uploaded, so the file can be compared directly
  // with what the database serves.
  EXPECT_EQ(std::string(data.Envelope.begin(), data.Envelope.end()), before.at((dir / boxes[0].IDHex() / "data.bin").string()));
  // Asking with the tag just received gives an unchanged answer: copied data takes part in the
  // tags like uploaded data.
  EXPECT_TRUE(client.Data(boxes[0], data.ETag)->Unchanged);
  auto page = ClientFor(stack_.Url()).Get("/v1/mailbox/" + boxes[1].IDHex() + "/pages/0a");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, std::string(3000, 5));
  std::filesystem::remove_all(dir);
}

// Four collectors upload, each to a mailbox of its own, through nginx,
// while `fault` happens once after the first `faultAt` uploads. They go on
// until 40 uploads after the fault were acknowledged, or for at most a
// minute.
struct Uploads {
  // Refused counts whatever is not 201, including the -1 for no answer at all.
  int Acknowledged = 0, Refused = 0;
  std::map<int, int> Statuses;
  // Stays at -1 if no upload succeeded after the fault, which the tests check with a lower bound
  // of 0.
  double SecondsToServeAgain = -1;  // from the end of the fault to the first acknowledged upload
  int RefusedOfTheLast20 = 0;
  std::vector<std::pair<Keys, std::string>> Kept;  // acknowledged: mailbox and envelope
};

// The fault runs on the calling thread while the four collectors go on, so uploads are under way
// when it strikes. Results are gathered under one lock, and the caller's part reads them only
// after all threads have joined.
Uploads UploadWhile(Stack& stack, const std::function<void()>& fault, int faultAt) {
  using Clock = std::chrono::steady_clock;
  Uploads u;
  std::mutex mu;
  std::vector<std::pair<Clock::time_point, int>> log;
  std::atomic<int> done{0}, after{0};
  std::atomic<bool> faulted{false}, stop{false};
  auto collector = [&](int n) {
    for (int i = 0; !stop; ++i) {
      // A new mailbox for each upload, not one per collector. That makes 201 the only success and
      // is why the tests start their stacks with a very high limit for new mailboxes.
      const Keys keys = BoxKeys(n);
      const std::string env = Envelope(keys, KindData, Bytes(20000 + i, static_cast<std::uint8_t>(n)));
      const int status = Put(stack.Url(), keys, "/data", env);
      ++done;
      // Counts successes once the fault is over. An upload that began before and ended after it
      // counts as well.
      if (faulted && status == 201) ++after;
      std::lock_guard lock(mu);
      // The time is taken while the lock is held, so the log is in order of time and the first
      // match found later is the earliest.
      log.emplace_back(Clock::now(), status);
      ++u.Statuses[status];
      if (status == 201) {
        ++u.Acknowledged;
        u.Kept.emplace_back(keys, env);
      } else {
        ++u.Refused;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int n = 0; n < 4; ++n) threads.emplace_back(collector, n);
  while (done < faultAt) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  fault();
  // Taken before the flag is set, so the wait of up to 60 seconds covers only the time after the
  // fault.
  const auto faultEnd = Clock::now();
  faulted = true;
  while (after < 40 && Clock::now() - faultEnd < std::chrono::seconds(60)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Each collector still finishes the upload it is in, and the joins wait for that.
  stop = true;
  for (auto& t : threads) t.join();
  for (const auto& [at, status] : log) {
    if (at > faultEnd && status == 201) {
      u.SecondsToServeAgain = std::chrono::duration<double>(at - faultEnd).count();
      break;
    }
  }
  // With fewer than 20 entries it starts at 0; the subtraction is unsigned and would wrap around.
  for (std::size_t k = log.size() >= 20 ? log.size() - 20 : 0; k < log.size(); ++k) {
    if (log[k].second != 201) ++u.RefusedOfTheLast20;
  }
  return u;
}

void ExpectEveryAcknowledgedReadsBack(Stack& stack, const std::vector<std::pair<Keys, std::string>>& acknowledged) {
  for (const auto& [keys, env] : acknowledged) {
    auto got = ClientFor(stack.Url()).Get("/v1/mailbox/" + keys.IDHex() + "/data", Bearer(keys));
    // In a helper, an ASSERT returns only from the helper: it stops at the first upload that is
    // missing, and the calling test goes on.
    ASSERT_TRUE(got);
    ASSERT_EQ(got->status, 200);
    EXPECT_EQ(got->body, env);
  }
}

TEST(ScaleFaultTest, AKilledProcessLosesNoAcknowledgedUpload) {
  Stack stack("--new-per-hour 100000");
  ASSERT_TRUE(stack.Started()) << stack.Why();
  // The ASSERT leaves only the lambda. The uploads then continue and the rest of the test still
  // runs.
  const Uploads u = UploadWhile(stack, [&] { ASSERT_TRUE(stack.Do("kill-replica", "1")); }, 40);
  ExpectEveryAcknowledgedReadsBack(stack, u.Kept);
  // nginx goes on with the other process: what failed, failed around the kill.
  EXPECT_GE(u.SecondsToServeAgain, 0);
  EXPECT_LT(u.SecondsToServeAgain, 2);
  EXPECT_EQ(u.RefusedOfTheLast20, 0);
  // Leaves room for two failed uploads for each of the four collectors.
  EXPECT_LE(u.Refused, 8);
  std::printf("kill -9: %d acknowledged, %d refused\n", u.Acknowledged, u.Refused);
}

TEST(ScaleFaultTest, ARestartedDatabaseAnswers503ThenServesAgainAndLosesNothing) {
  Stack stack("--new-per-hour 100000");
  ASSERT_TRUE(stack.Started()) << stack.Why();
  const Uploads u = UploadWhile(
      stack,
      [&] {
        // Two seconds without a database, so the collectors are sure to send uploads while it is
        // away.
        ASSERT_TRUE(stack.Do("stop-db"));
        std::this_thread::sleep_for(std::chrono::seconds(2));
        ASSERT_TRUE(stack.Do("start-db"));
      },
      40);
  ExpectEveryAcknowledgedReadsBack(stack, u.Kept);
  for (const auto& [status, count] : u.Statuses) {
    // Neither a 500 nor a lost connection is acceptable: the service itself keeps running and must
    // say that it is unavailable for now.
    EXPECT_TRUE(status == 201 || status == 503) << status << " × " << count;
  }
  // u is const, so the map cannot be read with brackets, and at would throw without an entry.
  // Hence the count first.
  EXPECT_GT(u.Statuses.count(503) ? u.Statuses.at(503) : 0, 0) << "the database was away for a while";
  EXPECT_GE(u.SecondsToServeAgain, 0);
  EXPECT_LT(u.SecondsToServeAgain, 10) << "serving again within seconds";
  EXPECT_EQ(u.RefusedOfTheLast20, 0);
  std::printf("restart: %d acknowledged, %d refused, served again after %.1f s\n", u.Acknowledged, u.Refused,
              u.SecondsToServeAgain);
}

// The database on a small file system of its own, mounted where only this
// test process and its children see it.
TEST(ScaleFaultTest, AFullDiskUnderTheDatabaseRefusesAndCorruptsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private tmpfs needs root";
  const auto dir = std::filesystem::temp_directory_path() / ("orvanta-stack-full-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Must come before the stack is started, since child processes inherit the mount namespace of
  // their parent. It stays in force for the rest of this test process.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  // Many systems mark the root mount as shared, and the new mount would then also appear outside.
  // Private propagation, set on all mounts below it, prevents that.
  ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  // 160 MiB has to hold the database's own files as well as the pages.
  ASSERT_EQ(::mount("orvanta-full", dir.c_str(), "tmpfs", 0, "size=160m,mode=0755"), 0) << std::strerror(errno);
  {
    // Lives in an inner block, so that its processes have ended before the file system under them
    // is detached.
    Stack stack("--new-per-hour 100000", false, dir.string());
    ASSERT_TRUE(stack.Started()) << stack.Why();
    const Keys keys = BoxKeys(1);
    ASSERT_EQ(Put(stack.Url(), keys, "/data", Envelope(keys, KindData, {1})), 201);
    std::vector<std::pair<std::string, std::string>> kept;  // page, body
    std::map<int, int> statuses;
    // Ends as soon as a second status turns up, so normally at the first refusal. 400 pages of 1
    // MiB are far more than the disk holds.
    for (int i = 0; i < 400 && statuses.size() < 2; ++i) {
      // Four hex digits, 018f at most, so the page ffff written at the end is a new one.
      const std::string name = fmt::format("{:04x}", i);
      std::string body(1 << 20, static_cast<char>(i));
      randombytes_buf(body.data(), 4096);  // not all alike, so that nothing compresses it away
      const int status = Put(stack.Url(), keys, "/pages/" + name, body);
      ++statuses[status];
      if (status == 204) kept.emplace_back(name, body);
    }
    for (const auto& [status, count] : statuses) {
      EXPECT_TRUE(status == 204 || status == 507 || status == 503) << status << " × " << count;
    }
    // Reading with brackets adds the missing statuses with a count of 0, so it has to come after
    // the loop that checks which ones occurred.
    EXPECT_GT(statuses[507] + statuses[503], 0) << "the disk never filled";
    // Room again: every acknowledged page is there, whole.
    ASSERT_EQ(::mount("orvanta-full", dir.c_str(), "tmpfs", MS_REMOUNT, "size=1g,mode=0755"), 0) << std::strerror(errno);
    // Growing a tmpfs by remounting keeps its content. The restart makes the database start again
    // from what it wrote on the full disk.
    ASSERT_TRUE(stack.Do("restart-db"));
    auto tenant = ClientFor(stack.Url());
    for (const auto& [name, body] : kept) {
      auto got = tenant.Get("/v1/mailbox/" + keys.IDHex() + "/pages/" + name);
      ASSERT_TRUE(got);
      ASSERT_EQ(got->status, 200) << name;
      // Compared inside EXPECT_TRUE, so a mismatch prints the page's name and not two bodies of 1
      // MiB.
      EXPECT_TRUE(got->body == body) << name;
    }
    // Reading alone would not show recovery: the service must also accept writes again.
    EXPECT_EQ(Put(stack.Url(), keys, "/pages/ffff", "after"), 204);
    std::printf("full disk: %zu pages kept, then %d × 507, %d × 503\n", kept.size(), statuses[507], statuses[503]);
  }
  ::umount2(dir.c_str(), MNT_DETACH);
  // Only the empty mount point is left here; the database's files went with the tmpfs.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvanta::mailbox
