// The record store: the keys and bytes its records take in storage, and
// which names its reads take to storage at all. Sessions and pending
// sign-ins rely on a storage error for a name like ".." reaching them, the
// roles on such a name having no record.
#include "internal/plugin/record_store.h"

#include <gtest/gtest.h>

#include "internal/plugin/testing.h"

namespace orvane::plugin {
namespace {

using testing::MemoryStorage;

const base::Context kBackground = base::Context::Background();

struct Item {
  std::string Name;
  int64_t Count = 0;
  ORVANE_JSON_FIELDS(Item, Req("name", &Self::Name), Req("count", &Self::Count));
};

TEST(RecordStore, KeepsEachRecordUnderItsPrefixAndName) {
  RecordLocks locks;
  RecordStore<Item> items("item/", locks);
  MemoryStorage s;
  ASSERT_FALSE(items.put(kBackground, s, "a", Item{"a", 2}));
  ASSERT_FALSE(items.put(kBackground, s, "b.c", Item{"b", 3}));
  EXPECT_EQ(s.raw("item/a"), R"({"name":"a","count":2})");
  EXPECT_EQ(*items.list(kBackground, s), (std::vector<std::string>{"a", "b.c"}));
  auto got = items.get(kBackground, s, "b.c");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->Count, 3);

  ASSERT_FALSE(items.remove(kBackground, s, "a"));
  EXPECT_FALSE(items.get(kBackground, s, "a")->has_value());
  EXPECT_FALSE(items.getRaw(kBackground, s, "a")->has_value());

  // A record that does not decode is an error of get, and text to getRaw.
  s.set("item/bad", R"({"count":"x"})");
  EXPECT_FALSE(items.get(kBackground, s, "bad").ok());
  EXPECT_EQ(**items.getRaw(kBackground, s, "bad"), R"({"count":"x"})");
}

TEST(RecordStore, OnlyAStoreOfGenericNamesKeepsOtherNamesFromStorage) {
  RecordLocks locks;
  RecordStore<Item> any("item/", locks);
  RecordStore<Item> generic("item/", locks, RecordNames::Generic);
  MemoryStorage s;
  s.set("item/-x", R"({"name":"-x","count":1})");
  for (const char* name : {"..", ".", "-x"}) {
    SCOPED_TRACE(name);
    auto guarded = generic.get(kBackground, s, name);
    ASSERT_TRUE(guarded.ok());
    EXPECT_FALSE(guarded->has_value());
    EXPECT_FALSE(generic.getRaw(kBackground, s, name)->has_value());
  }
  EXPECT_EQ(any.get(kBackground, s, "..").error().message(), "relative paths not supported");
  EXPECT_EQ((*any.get(kBackground, s, "-x"))->Count, 1);
}

}  // namespace
}  // namespace orvane::plugin
