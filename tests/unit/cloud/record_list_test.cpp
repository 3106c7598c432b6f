#include "cloud/record_list.h"

#include <random>

#include <gtest/gtest.h>

#include "unit/cloud/records.h"

namespace lumra::cloud {

using state::CloudRecord;
using state::JsonSpan;
using state::RecordField;

namespace {

using nlohmann::json;

std::vector<std::string> ids(const std::vector<CloudRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : values(records))
    out.push_back(r.is_object() && r.contains("id") ? r["id"].dump() : r.dump());
  return out;
}

TEST(UpsertRecord, ReplacesInPlaceAppendsAndDeletes) {
  std::vector<CloudRecord> list;
  upsert_record(list, CloudRecord({{"id", "a"}, {"v", 1}}));
  upsert_record(list, CloudRecord({{"id", "b"}, {"v", 1}}));
  upsert_record(list, CloudRecord({{"id", "a"}, {"v", 2}}));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].value()["v"], 2);  // the later one took the earlier one's place
  // any string deletes, the empty one too
  upsert_record(list, CloudRecord({{"id", "a"}, {"deleted_at", ""}}));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id(), "b");
  upsert_record(list, CloudRecord({{"id", "c"}, {"deleted_at", nullptr}}));  // null does not delete
  EXPECT_EQ(list.size(), 2u);
}

TEST(UpsertRecord, RecordsWithoutAStringIdAreDropped) {
  std::vector<CloudRecord> list;
  for (json r :
       {json{{"title", "x"}}, json{{"id", 5}}, json{{"id", ""}}, json("text"), json::array()})
    upsert_record(list, CloudRecord(r));
  EXPECT_TRUE(list.empty());
}

TEST(RemoveRecordsWithId, RemovesEveryMatchKeepsTheRest) {
  std::vector<CloudRecord> list =
      records({{{"id", "a"}}, {{"n", 1}}, {{"id", "a"}, {"x", 1}}, {{"id", "b"}}, json(3)});
  remove_records_with_id(list, "a");
  EXPECT_EQ(ids(list), (std::vector<std::string>{R"({"n":1})", R"("b")", "3"}));
}

// The index must give exactly what the plain functions give, for any sequence of upserts:
// few ids (duplicates, replacements), and many (the table grows, and removals shift long
// probe runs).
TEST(RecordIndex, MatchesThePlainFunctions) {
  struct Case {
    int ids;
    int rounds;
    int steps;
  };
  for (const Case& c : {Case{6, 200, 30}, Case{400, 4, 3000}}) {
    std::mt19937 rng(7);
    auto some_id = [&] { return "id-" + std::to_string(rng() % c.ids); };
    for (int round = 0; round < c.rounds; ++round) {
      std::vector<CloudRecord> plain;
      // Start from lists with duplicates and id-less records now and then.
      int start = static_cast<int>(rng() % 6);
      for (int i = 0; i < start; ++i) {
        json r = {{"id", some_id()}, {"s", i}};
        if (rng() % 5 == 0) r = {{"s", i}};
        plain.emplace_back(r);
      }
      std::vector<CloudRecord> indexed = plain;
      {
        RecordIndex index(indexed);
        for (int step = 0; step < c.steps; ++step) {
          json r;
          switch (rng() % 5) {
            case 0:
              r = {{"id", some_id()}, {"deleted_at", "t"}};
              break;
            case 1:
              r = {{"id", 1}};
              break;
            default:
              r = {{"id", some_id()}, {"step", step}};
          }
          upsert_record(plain, CloudRecord(r));
          index.upsert(CloudRecord(r));
          std::string probe = some_id();
          const CloudRecord* found = index.find(probe);
          const CloudRecord* expected = nullptr;
          for (auto& p : plain)
            if (p.id() == probe) {
              expected = &p;
              break;
            }
          ASSERT_EQ(found == nullptr, expected == nullptr) << c.ids << ": " << round << "/" << step;
          if (found) {
            ASSERT_EQ(*found, *expected);
          }
        }
      }
      ASSERT_EQ(indexed, plain) << c.ids << ": round " << round;
    }
  }
}

// A pull upserts tens of thousands of records into lists that grow page after page: what a
// record holds (its text, its id, what was read of it) stays where it is while its list grows,
// is reserved again and has holes closed, so growth costs the list its pointers, not its records.
TEST(RecordIndex, RecordsStayInPlaceWhileTheListGrows) {
  std::vector<CloudRecord> list;
  RecordIndex index(list);
  index.upsert(CloudRecord(json{{"id", "kept"}, {"title", "t"}}));
  index.upsert(CloudRecord(json{{"id", "q\"uoted"}, {"title", "escaped id"}}));
  struct Place {
    std::string id;
    const void* text;
    const void* id_chars;
    const JsonSpan* title;
  };
  std::vector<Place> places;
  for (const auto& r : list)
    places.push_back(
        {std::string(r.id()), r.text().data(), r.id().data(), &r.field(RecordField::title)});
  for (int i = 0; i < 20000; ++i) {
    index.upsert(CloudRecord(json{{"id", "r" + std::to_string(i)}}));
    if (i % 7 == 0)
      index.upsert(
          CloudRecord(json{{"id", "r" + std::to_string(i / 2)}, {"deleted_at", "2025-01-01"}}));
    if (i % 5000 == 0) index.reserve(list.size() * 3);
  }
  index.finish();
  for (const auto& p : places) {
    SCOPED_TRACE(p.id);
    const CloudRecord* r = index.find(p.id);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->text().data(), p.text);
    EXPECT_EQ(r->id().data(), p.id_chars);
    EXPECT_EQ(&r->field(RecordField::title), p.title);
  }
}

// Copies own their records, ids kept apart from the text among them: changing or dropping the
// source leaves the copy as it was.
TEST(CloudRecordCopy, ACopyIsIndependentOfItsSource) {
  std::vector<CloudRecord> source =
      records({{{"id", "a\"b"}, {"title", "x"}}, {{"id", "plain"}, {"title", "y"}}});
  std::vector<CloudRecord> copy = source;
  source[0] = CloudRecord(json{{"id", "changed"}});
  source.clear();
  ASSERT_EQ(copy.size(), 2u);
  EXPECT_EQ(copy[0].id(), "a\"b");
  EXPECT_EQ(copy[0].value(), (json{{"id", "a\"b"}, {"title", "x"}}));
  EXPECT_EQ(copy[1].id(), "plain");
  EXPECT_EQ(copy[1].string_field(RecordField::title), "y");
}

}  // namespace
}  // namespace lumra::cloud
