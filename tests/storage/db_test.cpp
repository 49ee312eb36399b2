// The SQL layer on both engines: parameters and row readers, statements and
// transactions, errors, the unique indexes of the schema, times, and cancellation.

#include "storage/db.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "storage/harness.hpp"
#include "storage/pg_pool.hpp"

namespace evenko::storage_test {
namespace {

using namespace std::chrono_literals;
using storage::Bytes;
using storage::ErrUniqueViolation;
using storage::Ids;
using storage::Params;
using storage::Row;
using storage::Value;

// The parse result is dereferenced unchecked, so the text must be a valid time.
SysTime at(std::string_view rfc3339) { return *parseRFC3339(rfc3339); }

// Tests written with TEST_P on this fixture run once per engine, through the instantiation near
// the end. The same SQL and expectations serve both, and isPostgres() marks the places where the
// engines differ.
class SqlLayer : public EngineTest {
 protected:
  // A scratch table with one column of each kind.
  void makeKinds() {
    // Both statements must keep the same column names and order, because insertKinds and the
    // queries below are shared by the engines.
    mustExec(isPostgres() ? "CREATE TABLE kinds (id BIGSERIAL PRIMARY KEY, i BIGINT, b BOOLEAN, "
                            "t TEXT, y BYTEA, ts TIMESTAMPTZ)"
                          : "CREATE TABLE kinds (id INTEGER PRIMARY KEY AUTOINCREMENT, i INTEGER, "
                            "b BOOLEAN, t TEXT, y BLOB, ts TIMESTAMP)");
  }
  Result<std::int64_t> insertKinds(const Params& p) {
    // insertId takes the new id from the row that RETURNING produces, so the clause has to be part
    // of the statement.
    return db().insertId(
        ctx(), "INSERT INTO kinds (i, b, t, y, ts) VALUES (?, ?, ?, ?, ?) RETURNING id", p);
  }
};

TEST_P(SqlLayer, ValuesComeBackAsWritten) {
  makeKinds();
  struct Case {
    const char* name;
    std::int64_t i;
    bool b;
    std::string t, y;
    SysTime ts;
  };
  // The texts contain characters that would break the statement if values were pasted into it
  // instead of bound. The byte string has a zero and a 0xff, and its length of 3 is given because
  // construction from a plain literal would stop at the zero. Times go down to microseconds, the
  // finest step a PostgreSQL timestamp holds.
  std::vector<Case> cases = {
      {"largest", std::numeric_limits<std::int64_t>::max(), true, "it's a ? ; -- not a comment",
       std::string("\0\x01\xff", 3), at("2024-02-29T23:59:59.123456Z")},
      {"smallest and empty", std::numeric_limits<std::int64_t>::min(), false, "", "", zeroTime()},
      {"unicode and far future", 0, true, "Привет, мир", "abc", at("9999-12-31T23:59:59.999999Z")},
  };
  for (const auto& c : cases) {
    // Bytes marks the value as binary; a plain string would be bound as text.
    auto id = insertKinds({c.i, c.b, c.t, Bytes{c.y}, c.ts});
    ASSERT_TRUE(id) << c.name << ": " << id.error().text();
    auto got = db().queryOne(ctx(), "SELECT i, b, t, y, ts FROM kinds WHERE id = ?", {*id},
                             [&](const Row& r) {
                               EXPECT_EQ(c.i, r.i64(0)) << c.name;
                               EXPECT_EQ(c.b, r.flag(1)) << c.name;
                               EXPECT_EQ(std::optional<std::string>(c.t), r.optText(2)) << c.name;
                               // An empty value must come back as present and empty, not as null,
                               // which is why the optional readers are used here and for the text.
                               EXPECT_EQ(std::optional<std::string>(c.y), r.optBytes(3)) << c.name;
                               EXPECT_EQ(c.ts, r.time(4)) << c.name;
                               return Status{};
                             });
    // The result has two levels: `got` tells whether the query succeeded, `*got` whether it found
    // a row.
    ASSERT_TRUE(got && *got) << c.name;
  }
}

TEST_P(SqlLayer, AbsentOptionalsBindAsTypedNulls) {
  makeKinds();
  auto id =
      insertKinds({std::optional<std::int64_t>{}, std::optional<bool>{},
                   std::optional<std::string>{}, std::optional<Bytes>{}, std::optional<SysTime>{}});
  ASSERT_TRUE(id) << id.error().text();
  // Typed nulls let `? IS NULL` work on PostgreSQL without casts.
  auto got = db().queryOne(
      ctx(), "SELECT i, b, t, y, ts FROM kinds WHERE (? IS NULL OR t = ?) AND id = ?",
      {std::optional<std::string>{}, std::optional<std::string>{}, *id}, [&](const Row& r) {
        // The plain readers turn a null into a neutral value (false, an empty text, zeroTime),
        // while the optional readers return nullopt. Code that must tell null from empty needs the
        // optional ones.
        for (int col = 0; col < 5; ++col) EXPECT_TRUE(r.isNull(col)) << col;
        EXPECT_EQ(std::nullopt, r.optI64(0));
        EXPECT_FALSE(r.flag(1));
        EXPECT_EQ("", r.text(2));
        EXPECT_EQ(std::nullopt, r.optText(2));
        EXPECT_EQ(std::nullopt, r.optBytes(3));
        EXPECT_EQ(zeroTime(), r.time(4));
        EXPECT_EQ(std::nullopt, r.optTime(4));
        return Status{};
      });
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(*got);
}

TEST_P(SqlLayer, QuestionMarksInLiteralsAreNotParameters) {
  std::vector<std::string> row;
  // Three of the four question marks sit in literals or in the comment, so the statement takes
  // exactly one value, and "x" must land in the second column.
  auto got = db().queryOne(ctx(), "SELECT '?', ?, 'it''s ?' /* ? */", {"x"}, [&](const Row& r) {
    for (int i = 0; i < r.size(); ++i) row.push_back(r.text(i));
    return Status{};
  });
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ((std::vector<std::string>{"?", "x", "it's ?"}), row);
}

TEST_P(SqlLayer, StatementResults) {
  makeKinds();
  // The expected ids 1, 2 and 3 rely on the table being new; later steps refer to these rows by
  // id.
  EXPECT_EQ(1, *insertKinds({1, true, "a", Bytes{}, nowUtc()}));
  EXPECT_EQ(2, *insertKinds({2, true, "b", Bytes{}, nowUtc()}));
  EXPECT_EQ(3, *insertKinds({3, false, "c", Bytes{}, nowUtc()}));

  // exec returns the number of changed rows: two rows have b true, no row has id 99, and a SELECT
  // counts as 0 although the table has three rows.
  EXPECT_EQ(2, *db().exec(ctx(), "UPDATE kinds SET t = 'z' WHERE b = TRUE"));
  EXPECT_EQ(0, *db().exec(ctx(), "UPDATE kinds SET t = 'z' WHERE id = ?", {99}));
  EXPECT_EQ(0, *db().exec(ctx(), "SELECT id FROM kinds"));

  std::vector<std::int64_t> ids;
  auto st = db().query(ctx(), "SELECT id FROM kinds ORDER BY id DESC", {}, [&](const Row& r) {
    ids.push_back(r.i64(0));
    return Status{};
  });
  ASSERT_TRUE(st);
  EXPECT_EQ((std::vector<std::int64_t>{3, 2, 1}), ids);

  // queryOne delivers the first row only and tells whether there was one.
  int calls = 0;
  auto first = db().queryOne(ctx(), "SELECT id FROM kinds ORDER BY id", {}, [&](const Row& r) {
    ++calls;
    EXPECT_EQ(1, r.i64(0));
    return Status{};
  });
  EXPECT_TRUE(first && *first);
  EXPECT_EQ(1, calls);
  auto none = db().queryOne(ctx(), "SELECT id FROM kinds WHERE id = ?", {99},
                            [](const Row&) { return Status{}; });
  // Finding no row is a success that holds false, not an error.
  EXPECT_TRUE(none && !*none);

  // An error from the callback stops the query and comes back unchanged.
  auto stopped = db().query(ctx(), "SELECT id FROM kinds", {},
                            [](const Row&) -> Status { return fail(ErrValidation); });
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is(ErrValidation));

  // An insert that inserts nothing has no id.
  auto skipped =
      db().insertId(ctx(),
                    "INSERT INTO kinds (id, i) VALUES (1, 0) ON CONFLICT (id) DO NOTHING "
                    "RETURNING id");
  ASSERT_FALSE(skipped);
  // Row 1 exists, so the conflict clause skips the insert, RETURNING yields no row, and the caller
  // gets ErrNotFound instead of a made-up id.
  EXPECT_TRUE(skipped.error().is(ErrNotFound));

  // Bytes of a column that is not binary are its text, on both engines.
  std::string asBytes;
  // The update above set t of row 1 to "z", and the literal 1 is an integer; their texts joined
  // give "z1".
  ASSERT_TRUE(db().queryOne(ctx(), "SELECT t, 1 FROM kinds WHERE id = 1", {}, [&](const Row& r) {
    asBytes = r.bytes(0) + r.bytes(1);
    return Status{};
  }));
  EXPECT_EQ("z1", asBytes);

  // A value that cannot be read as asked fails the statement.
  auto bad = db().query(ctx(), "SELECT t FROM kinds", {}, [](const Row& r) {
    (void)r.time(0);
    // The callback reports success, so the failure has to come from the reader: "z" is not a time,
    // and the query returns that error although the callback ignored it. This lets callbacks read
    // columns without checking each value.
    return Status{};
  });
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("scan: column 0: ")) << bad.error().text();
}

TEST_P(SqlLayer, IdListParameter) {
  makeKinds();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(insertKinds({i, true, "", Bytes{}, nowUtc()}));
  // The dialect writes the condition because the engines take lists differently; either way the
  // whole list is bound as one value.
  const std::string sql = "UPDATE kinds SET b = FALSE WHERE " + db().dialect().inIds("id");
  auto n = db().exec(ctx(), sql, {Ids{{1, 3, 42}}});
  ASSERT_TRUE(n) << n.error().text();
  // Ids 1 and 3 exist and 42 does not, so two rows change.
  EXPECT_EQ(2, *n);
  // An empty list must match nothing. Written out as "IN ()" it would be a syntax error on
  // PostgreSQL.
  auto none = db().exec(ctx(), sql, {Ids{}});
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(0, *none);
}

TEST_P(SqlLayer, TransactionsCommitOrLeaveNoTrace) {
  makeKinds();
  // The count goes through the database and not through a transaction, so it sees what was
  // committed.
  auto count = [&] { return queryInt("SELECT COUNT(*) FROM kinds"); };
  // The insert runs on the connection it is given, so the same step works in a hand-made
  // transaction and inside inTx.
  auto add = [&](storage::Conn& c) { return c.exec(ctx(), "INSERT INTO kinds (i) VALUES (1)"); };
  {
    auto tx = db().begin(ctx());
    ASSERT_TRUE(tx) << tx.error().text();
    ASSERT_TRUE(add(**tx));
    ASSERT_TRUE((*tx)->commit());
    // After commit the object still exists, but it must refuse statements instead of running them
    // outside the transaction.
    EXPECT_FALSE(add(**tx)) << "a finished transaction runs nothing";
  }
  EXPECT_EQ(1, count());
  {
    auto tx = db().begin(ctx());
    ASSERT_TRUE(add(**tx));
    ASSERT_TRUE((*tx)->rollback());
  }
  EXPECT_EQ(1, count());
  {
    auto tx = db().begin(ctx());
    // Leaving the block destroys the transaction, which must roll back. An early return in calling
    // code therefore leaves nothing half done.
    ASSERT_TRUE(add(**tx));
  }  // dropped without commit
  EXPECT_EQ(1, count());

  auto st = storage::inTx(ctx(), db(), [&](storage::Conn& c) -> Status {
    // The insert has to succeed first, so that there is something to undo when the callback then
    // returns ErrValidation.
    if (auto r = add(c); !r) return fail(r.error());
    return fail(ErrValidation);
  });
  ASSERT_FALSE(st);
  // inTx passes the callback's error on unchanged, so callers can still test for its kind.
  EXPECT_TRUE(st.error().is(ErrValidation));
  EXPECT_EQ(1, count());
  // A callback that returns success makes inTx commit, and the count goes from 1 to 2.
  ASSERT_TRUE(storage::inTx(ctx(), db(), [&](storage::Conn& c) -> Status {
    if (auto r = add(c); !r) return fail(r.error());
    return {};
  }));
  EXPECT_EQ(2, count());
}

TEST_P(SqlLayer, ErrorsCarryTheEngineTextAndTheUniqueKind) {
  ASSERT_TRUE(migrate());
  // The duplicate case below repeats just the code A0010001, with a different event, participant
  // and e-mail, so the index on the code is what refuses it.
  mustExec(
      "INSERT INTO barcodes (event_id, participant_id, participant_email, code) "
      "VALUES (1, 1, 'a@x.org', 'A0010001')");
  struct Case {
    const char* name;
    const char* sql;
    // These are fragments of the engines' own messages, searched for anywhere in the error text,
    // so surrounding words may change.
    const char* sqliteText;
    const char* pgText;
    bool unique;
  };
  std::vector<Case> cases = {
      {"missing table", "SELECT id FROM nope", "no such table: nope",
       "relation \"nope\" does not exist", false},
      {"duplicate ticket code",
       "INSERT INTO barcodes (event_id, participant_id, participant_email, code) "
       "VALUES (2, 2, 'b@x.org', 'A0010001')",
       "UNIQUE constraint failed: barcodes.code",
       "duplicate key value violates unique constraint \"idx_barcodes_code\"", true},
      {"missing value", "INSERT INTO barcodes (event_id, participant_id, code) VALUES (1, 1, 'X')",
       "NOT NULL constraint failed: barcodes.participant_email",
       "null value in column \"participant_email\"", false},
  };
  for (const auto& c : cases) {
    auto r = db().exec(ctx(), c.sql);
    ASSERT_FALSE(r) << c.name;
    const char* want = isPostgres() ? c.pgText : c.sqliteText;
    EXPECT_NE(std::string::npos, r.error().text().find(want)) << c.name << ": " << r.error().text();
    // A missing required value also breaks a constraint but must not count as a unique violation,
    // or callers would report a duplicate that does not exist.
    EXPECT_EQ(c.unique, db().dialect().isUniqueViolation(r.error())) << c.name;
  }
}

TEST_P(SqlLayer, UniqueIndexesRefuseDuplicates) {
  ASSERT_TRUE(migrate());
  const char* event = "INSERT INTO events (name, description, is_active) VALUES ('e', '', ?)";
  const char* carEvent = "INSERT INTO car_events (name, is_active) VALUES ('c', ?)";
  const char* person =
      "INSERT INTO events_participants (event_id, first_name, last_name, sur_name, email, phone, "
      "age, children_count, deleted_at) VALUES (?, 'A', 'B', 'C', ?, '', 30, 0, ?)";
  // This adds one card for each car event in the table, so a case that needs a single card first
  // creates a single car event.
  const char* card = "INSERT INTO car_qrs (car_event_id, description) SELECT id, ? FROM car_events";
  // The vote finds its card by description and takes the car event from that card. The cases
  // therefore need no ids, which may differ from case to case.
  const char* vote =
      "INSERT INTO car_votes (car_event_id, car_qr_id, voter_token) "
      "SELECT car_event_id, id, ? FROM car_qrs WHERE description = ?";
  struct Step {
    const char* sql;
    Params params;
  };
  // The steps in `before` must succeed and build the state; `attempt` is the statement under test,
  // and `refused` tells whether a unique index has to stop it.
  struct Case {
    const char* name;
    std::vector<Step> before;
    Step attempt;
    bool refused;
  };
  SysTime deleted = nowUtc();
  // The cases come in pairs around the edge of a rule. One event may be active, with inactive ones
  // beside it; an e-mail is taken per event, even by a soft-deleted participant; a voter has one
  // vote per car event, so "v1" is refused on card "q2" after voting for "q1".
  std::vector<Case> cases = {
      {"second active event", {{event, {true}}}, {event, {true}}, true},
      {"inactive events beside an active one",
       {{event, {true}}, {event, {false}}},
       {event, {false}},
       false},
      {"second active car event", {{carEvent, {true}}}, {carEvent, {true}}, true},
      {"inactive car events", {{carEvent, {false}}}, {carEvent, {false}}, false},
      {"same e-mail twice for one event",
       {{person, {1, "a@x.org", nullptr}}},
       {person, {1, "a@x.org", nullptr}},
       true},
      {"same e-mail after the first was soft-deleted",
       {{person, {1, "a@x.org", deleted}}},
       {person, {1, "a@x.org", nullptr}},
       true},
      {"same e-mail for another event",
       {{person, {1, "a@x.org", nullptr}}},
       {person, {2, "a@x.org", nullptr}},
       false},
      {"second vote of one voter",
       {{carEvent, {false}}, {card, {"q1"}}, {card, {"q2"}}, {vote, {"v1", "q1"}}},
       {vote, {"v1", "q2"}},
       true},
      {"votes of two voters",
       {{carEvent, {false}}, {card, {"q1"}}, {vote, {"v1", "q1"}}},
       {vote, {"v2", "q1"}},
       false},
  };
  // Votes and cards come before the car events they point to, so the deletes work with foreign
  // keys in force.
  const char* tables[] = {"car_votes", "car_qrs", "car_events", "events", "events_participants"};
  for (const auto& c : cases) {
    for (const char* t : tables) mustExec(fmt::format("DELETE FROM {}", t));
    // mustExec stops on a failing preparation step, so a refusal seen below belongs to the attempt
    // alone.
    for (const auto& s : c.before) mustExec(s.sql, s.params);
    auto r = db().exec(ctx(), c.attempt.sql, c.attempt.params);
    if (!c.refused) {
      // The text after << is built when the check fails, so error() is not touched on a successful
      // result.
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    // Both engines must report the same error kind, which lets callers handle a duplicate without
    // knowing the engine.
    EXPECT_TRUE(r.error().is(ErrUniqueViolation)) << c.name << ": " << r.error().text();
  }
}

// ---- times --------------------------------------------------------------------------

TEST_P(SqlLayer, TimeWrittenAndReadBackIsTheSameInstant) {
  ASSERT_TRUE(migrate());
  // The list spans the zero time to the last microsecond of year 9999. The value with a zone,
  // 12:30:00.000001+02:30, is the instant 10:00:00.000001Z and must come back as that.
  std::vector<SysTime> instants = {
      zeroTime(),
      at("1970-01-01T00:00:00Z"),
      at("2024-05-01T10:00:00.5Z"),
      at("2024-05-01T12:30:00.000001+02:30"),  // any zone: stored as the instant
      at("9999-12-31T23:59:59.999999Z"),
  };
  // PostgreSQL keeps microseconds, so a time with nanoseconds would not survive there.
  if (!isPostgres()) instants.push_back(at("2024-05-01T10:00:00.123456789Z"));  // ns on SQLite
  for (size_t i = 0; i < instants.size(); ++i) {
    // The index serves as the key, so the rows do not collide and each read finds its own instant.
    mustExec("INSERT INTO sync_cursor (kind, cursor_at) VALUES (?, ?)",
             {std::to_string(i), instants[i]});
    SysTime got;
    ASSERT_TRUE(db().queryOne(ctx(), "SELECT cursor_at FROM sync_cursor WHERE kind = ?",
                              {std::to_string(i)}, [&](const Row& r) {
                                got = r.time(0);
                                return Status{};
                              }));
    EXPECT_EQ(formatRFC3339(instants[i]), formatRFC3339(got));
  }
}

// On SQLite times are text: the program's sub-second form and the whole-second form of
// CURRENT_TIMESTAMP must sort like the instants they name.
TEST_P(SqlLayer, TimesOrderAcrossTheDefaultAndTheProgramForms) {
  ASSERT_TRUE(migrate());
  struct Case {
    const char* name;
    const char* defaultForm;  // as CURRENT_TIMESTAMP writes it
    const char* program;      // an instant the program writes
    bool programLater;
  };
  // With a 'T' between date and time, "2024-05-01T10:00:00Z" would sort after "2024-05-01
  // 11:00:00", because 'T' is greater than a space, and the hour-apart case would fail. Text
  // therefore sorts correctly only if the program's form agrees with the default one up to the
  // seconds.
  std::vector<Case> cases = {
      {"half a second later in the same second", "2024-05-01 10:00:00", "2024-05-01T10:00:00.5Z",
       true},
      {"a moment before the next second", "2024-05-01 10:00:01", "2024-05-01T10:00:00.999Z", false},
      {"an hour apart", "2024-05-01 11:00:00", "2024-05-01T10:00:00Z", false},
      {"a day apart", "2024-04-30 23:59:59", "2024-05-01T00:00:00.1Z", true},
  };
  for (const auto& c : cases) {
    mustExec("DELETE FROM sync_cursor");
    // On SQLite the default form is bound as plain text, just as CURRENT_TIMESTAMP would leave it.
    // On PostgreSQL the column holds real times, so the text is parsed first, with a Z added to
    // make it UTC.
    mustExec("INSERT INTO sync_cursor (kind, cursor_at) VALUES ('default', ?), ('program', ?)",
             {isPostgres() ? Value(at(std::string(c.defaultForm) + "Z")) : Value(c.defaultForm),
              at(c.program)});
    // The rows arrive in ascending order, so the last one assigned is the later of the two.
    std::string last;
    ASSERT_TRUE(
        db().query(ctx(), "SELECT kind FROM sync_cursor ORDER BY cursor_at", {}, [&](const Row& r) {
          last = r.text(0);
          return Status{};
        }));
    EXPECT_EQ(c.programLater ? "program" : "default", last) << c.name;
  }

  // A real column default and the program's now taken just after it.
  mustExec("INSERT INTO users (login, password_hash) VALUES ('u', 'h')");
  // The insert does not name created_at, so the column default fills it. On SQLite that value has
  // no fraction of a second, and it must still compare as earlier than the program's now within
  // the same second.
  EXPECT_EQ(1, queryInt("SELECT COUNT(*) FROM users WHERE created_at < ?", {storage::nowValue()}));
}

// ---- cancellation -------------------------------------------------------------------

class Cancellation : public EngineTest {
 protected:
  // Either query would run far beyond the 100 ms used below. PostgreSQL sleeps on the server;
  // SQLite has no sleep function, so it counts through a billion generated rows and stays busy in
  // the engine.
  const char* longQuery() const {
    return isPostgres() ? "SELECT 1 FROM pg_sleep(60)"
                        : "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                          "WHERE x < 1000000000) SELECT COUNT(*) FROM c";
  }
  Status runLong(const Context& c) {
    return db().query(c, longQuery(), {}, [](const Row&) { return Status{}; });
  }
};

TEST_P(Cancellation, DeadlineInterruptsALongQuery) {
  auto [c, cancel] = ctx().with_timeout(100ms);
  auto st = runLong(c);
  ASSERT_FALSE(st);
  // A passed deadline and an explicit cancel are separate error kinds, so a caller can tell a
  // timeout from a request that was given up.
  EXPECT_TRUE(st.error().is(ErrDeadlineExceeded)) << st.error().text();
  EXPECT_EQ(1, queryInt("SELECT 1")) << "the connection is usable afterwards";
}

TEST_P(Cancellation, CancelInterruptsALongQuery) {
  auto [c, cancel] = ctx().with_cancel();
  // The thread keeps its own copy of cancel. It is declared after the context, so it is joined
  // before the context goes away, even when an assertion returns early.
  std::jthread canceller([cancel = cancel] {
    // The pause gives the query time to start, so the cancel interrupts a running statement; a
    // context that ended beforehand is the next test's subject.
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto st = runLong(c);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrCanceled)) << st.error().text();
  EXPECT_EQ(1, queryInt("SELECT 1"));
}

TEST_P(Cancellation, EndedContextRunsNothing) {
  mustExec("CREATE TABLE t (x INTEGER)");
  auto [c, cancel] = ctx().with_cancel();
  // The context ends before the statement is issued, so the insert must be refused outright, and
  // the empty table below shows that it left no row.
  cancel();
  auto r = db().exec(c, "INSERT INTO t (x) VALUES (1)");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrCanceled));
  EXPECT_EQ(0, queryInt("SELECT COUNT(*) FROM t"));
}

// A TEST_P fixture has no engines to run on until it is instantiated, so a new fixture in this
// file needs its own line here.
EVENKO_STORAGE_ENGINES(SqlLayer);
EVENKO_STORAGE_ENGINES(Cancellation);

// ---- engine-specific ----------------------------------------------------------------

TEST(Placeholders, NumberedOutsideQuotesAndComments) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A question mark becomes $1, $2 and so on only where it stands for a value. In "? -- why?\n, ?"
  // the one in the comment is kept, the newline ends the comment, and the next becomes $2. A
  // doubled quote does not end a string, and in an E'' string neither does a backslash followed by
  // a quote. Double-quoted names, block comments and dollar-quoted text are copied unchanged, and
  // the colons of a cast are left alone.
  std::vector<Case> cases = {
      {"SELECT a FROM t WHERE b = ? AND c IN (?, ?)",
       "SELECT a FROM t WHERE b = $1 AND c IN ($2, $3)"},
      {"SELECT '?', \"we?ird\", ?", "SELECT '?', \"we?ird\", $1"},
      {"SELECT 'it''s ?', ?", "SELECT 'it''s ?', $1"},
      {"SELECT E'\\'?', ?", "SELECT E'\\'?', $1"},
      {"SELECT ? -- why?\n, ?", "SELECT $1 -- why?\n, $2"},
      {"SELECT /* ? */ ?", "SELECT /* ? */ $1"},
      {"SELECT $tag$ ? $tag$, ?", "SELECT $tag$ ? $tag$, $1"},
      {"SELECT x::text FROM t WHERE y = ?", "SELECT x::text FROM t WHERE y = $1"},
      {"SELECT 1", "SELECT 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, storage::numberPlaceholders(c.in)) << c.in;
}

TEST(PostgresConnect, ReportsItsStepsInErrors) {
  auto ctx = Context::background();
  // "port" has no value, so the connection string fails to parse and the error appears before a
  // connection is tried.
  auto bad = storage::PostgresConnect(ctx, "host=127.0.0.1 port", 0);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("connect postgres: parse postgres dsn: "))
      << bad.error().text();

  // The pool connects on first use; the migrations ping at once.
  const char* nowhere = "postgres://postgres@127.0.0.1:1/x?sslmode=disable";
  auto pool = storage::PostgresConnect(ctx, nowhere, 0);
  // Creating the pool succeeds although the address cannot be reached, so a good result here does
  // not prove the server is up; the first statement is what fails.
  ASSERT_TRUE(pool) << pool.error().text();
  EXPECT_FALSE((*pool)->exec(ctx, "SELECT 1"));
  auto st = storage::UpPostgresMigrations(ctx, nowhere);
  ASSERT_FALSE(st);
  // The prefix names the step that failed: here the string parsed and the ping did not get
  // through, while the unparsable string below is reported as "connect to postgres: ".
  EXPECT_TRUE(st.error().text().starts_with("ping postgres: ")) << st.error().text();
  auto unparsable = storage::UpPostgresMigrations(ctx, "host=127.0.0.1 port");
  ASSERT_FALSE(unparsable);
  EXPECT_TRUE(unparsable.error().text().starts_with("connect to postgres: "))
      << unparsable.error().text();
}

}  // namespace
}  // namespace evenko::storage_test
