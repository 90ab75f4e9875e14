/*
 * Pins down the exact behaviour of the string, array and hash table classes and of the two text
 * converters. Much of it is deliberately precise: array capacities, bucket numbers and iteration
 * order are compared with fixed values, so a change of growth rule or hash shows up here even when
 * the contents stay right. The converter tests are tables of input bytes, expected wide text and
 * expected result.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/core/array.h"
#include "lib/core/hash_table.h"
#include "lib/core/string.h"
#include "lib/core/text.h"

namespace Du3 {
namespace {

TEST(StringTest, ConstructionRulesAndComparison) {
  const String abc_cut(2, "abc");
  EXPECT_EQ(abc_cut.length(), 2);
  // Reads one byte past the length to show that a cut string still gets its own terminator.
  EXPECT_EQ(std::string(abc_cut.c_str(), 3), std::string("ab\0", 3));
  EXPECT_EQ(String(nullptr).length(), 0);
  EXPECT_STREQ(String(nullptr).c_str(), "");
  EXPECT_EQ(String(-1, "abc").length(), 0);
  EXPECT_EQ(String(3, nullptr).length(), 0);
  EXPECT_NE(String("Abc"), String("abc"));
  EXPECT_EQ(String(""), String());
  EXPECT_EQ(String("ab") + String("cd"), String("abcd"));
  // Embedded NULs count: equality is by length and bytes.
  EXPECT_NE(String(3, "a\0b"), String(3, "a\0c"));

  // Assigning a new value to the copy must leave the string it was copied from untouched.
  String copy = abc_cut;
  copy = copy + String("x");
  EXPECT_EQ(copy, String("abx"));
  EXPECT_EQ(abc_cut, String("ab"));
}

// The step is a tenth of the capacity, rounded down, but at least one: 19 grows by 1 to 20, 20 by
// 2 to 22, 39 by 3 to 42 and 46 by 4 to 50.
TEST(TArrayTest, CapacityRunsOneByOneThenByTenPercent) {
  TArray<int> array;
  std::vector<int> capacities;
  for (int i = 0; i < 50; ++i) {
    array.Append(i);
    // Records a capacity only when it changes, so the list holds the growth steps and not one
    // entry per append.
    if (capacities.empty() || capacities.back() != array.MaxQuantity())
      capacities.push_back(array.MaxQuantity());
  }
  std::vector<int> expected;
  for (int c = 1; c <= 20; ++c) expected.push_back(c);
  for (int c : {22, 24, 26, 28, 30, 33, 36, 39, 42, 46, 50}) expected.push_back(c);
  EXPECT_EQ(capacities, expected);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(array[i], i);
}

TEST(TArrayTest, TwentyOneAppendsGiveCapacity22) {
  TArray<String> array;
  for (int i = 0; i < 21; ++i) array.Append(String(std::to_string(i).c_str()));
  EXPECT_EQ(array.MaxQuantity(), 22);
  EXPECT_EQ(array.Quantity(), 21);
  EXPECT_EQ(array[20], String("20"));
}

TEST(TArrayTest, AccessIsClamped) {
  TArray<int> array;
  for (int v : {10, 11, 12}) array.Append(v);
  EXPECT_EQ(array[-5], 10);
  EXPECT_EQ(array[array.Quantity() + 3], 12);
  TArray<String> empty;
  EXPECT_STREQ(empty[7].c_str(), "");
  empty.SetMaxQuantity(0, true);
  EXPECT_STREQ(empty[0].c_str(), "");  // no block at all: still no fault
}

TEST(TArrayTest, SetElementRemoveAndResize) {
  TArray<String> array;
  array.SetElement(-3, String("zero"));
  EXPECT_EQ(array.Quantity(), 1);
  array.SetElement(5, String("five"));  // index 5 beyond capacity 1: grows to 7
  EXPECT_EQ(array.MaxQuantity(), 7);
  EXPECT_EQ(array.Quantity(), 6);
  EXPECT_EQ(array[3], String(""));
  // Closes the gap by moving later elements down, so "five" goes from index 5 to 4.
  array.Remove(1);
  EXPECT_EQ(array.Quantity(), 5);
  EXPECT_EQ(array[4], String("five"));
  // Unlike element access, removal does not clamp: an index out of range changes nothing.
  array.Remove(99);
  array.Remove(-1);
  EXPECT_EQ(array.Quantity(), 5);
  // With true the elements that still fit are kept; with false, below, the array ends up empty
  // even though there is room.
  array.SetMaxQuantity(2, true);
  EXPECT_EQ(array.Quantity(), 2);
  EXPECT_EQ(array[0], String("zero"));
  array.SetMaxQuantity(4, false);
  EXPECT_EQ(array.Quantity(), 0);
  // A negative capacity counts as 0, and the next Append has to grow from nothing.
  array.SetMaxQuantity(-1, true);
  EXPECT_EQ(array.MaxQuantity(), 0);
  array.Append(String("again"));
  EXPECT_EQ(array[0], String("again"));
}

// Example: key 1 gives the fraction 0.618, times 128 is 79.1, so bucket 79; key 2 gives 1.236,
// whose fraction 0.236 leads to bucket 30. Keys are first reduced modulo 128, so 128 and 129 land
// where 0 and 1 do.
TEST(THashTableTest, BucketsOfIntegerKeys) {
  THashTable<int, int> table;
  const std::pair<int, int> cases[] = {{0, 0}, {1, 79}, {2, 30}, {7, 41}, {12, 53}, {127, 62},
                                       {128, 0}, {129, 79}};
  for (const auto& [key, bucket] : cases) EXPECT_EQ(table.BucketOf(key), bucket) << key;
}

TEST(THashTableTest, StringKeysShareABucketByLength) {
  THashTable<String, String> table;
  // All keys here have length 3 and meet in one chain, so only the comparison of whole keys tells
  // them apart.
  EXPECT_EQ(table.BucketOf(String("abc")), table.BucketOf(String("xyz")));
  EXPECT_TRUE(table.Insert(String("abc"), String("1")));
  EXPECT_TRUE(table.Insert(String("xyz"), String("2")));
  EXPECT_FALSE(table.Insert(String("abc"), String("3")));
  EXPECT_EQ(*table.Find(String("abc")), String("1"));
  EXPECT_EQ(*table.Find(String("xyz")), String("2"));
  EXPECT_EQ(table.Find(String("ABC")), nullptr);
  EXPECT_EQ(table.Quantity(), 2);
  EXPECT_TRUE(table.Remove(String("abc")));
  EXPECT_FALSE(table.Remove(String("abc")));
  EXPECT_EQ(table.Quantity(), 1);
}

TEST(THashTableTest, IteratesBucketsInOrderNewestFirstInAChain) {
  THashTable<int, int> table;
  // 0 and 128 share bucket 0 (128 inserted last comes first); 2 is bucket 30,
  // 1 is bucket 79.
  for (int key : {1, 0, 2, 128}) table.Insert(key, key * 10);
  std::vector<int> order;
  // Starts at a value that is no key, so the check in the loop fails if the key is not written
  // back.
  int key = -1;
  for (int* value = table.GetFirst(&key); value; value = table.GetNext(&key)) {
    EXPECT_EQ(*value, key * 10);
    order.push_back(key);
  }
  EXPECT_EQ(order, (std::vector<int>{128, 0, 2, 1}));
  table.RemoveAll();
  EXPECT_EQ(table.Quantity(), 0);
  EXPECT_EQ(table.GetFirst(&key), nullptr);
}

// One row for either converter; lossless is the expected return value, false once a '?' had to
// stand in for something.
struct WidenCase {
  std::string bytes;
  std::u16string wide;
  bool lossless;
};

TEST(TextTest, WidenText) {
  const WidenCase cases[] = {
      {"\x41\xE4\xE9", u"A\u00E4?", false},
      {"\xC4\xD6\xDC\xDF\xE4\xF6\xFC", u"\u00C4\u00D6\u00DC\u00DF\u00E4\u00F6\u00FC", true},
      {"", u"", true},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3), true},
  };
  for (const auto& c : cases) {
    // Starts with old content to show that the output is replaced, not appended to.
    std::u16string out = u"junk";
    EXPECT_EQ(WidenText(c.bytes, &out), c.lossless);
    EXPECT_EQ(out, c.wide);
  }
}

// A broken or unsupported sequence gives one '?' as a whole, not one per byte. For a good one, E2
// 82 AC yields 2 * 4096 + 2 * 64 + 0x2C = 0x20AC.
TEST(TextTest, Utf8ToWide) {
  const WidenCase cases[] = {
      {"\xC3\xA4", u"\u00E4", true},
      {"\xC3\x41", u"?", false},  // the 0x41 is consumed with the broken sequence
      {"\xE2\x82\xAC", u"\u20AC", true},
      {"\xF0\x9F\x98\x80", u"?", false},
      {"\xE2\x82", u"", true},  // cut off at the end: dropped silently
      {"\x80x", u"?x", false},
      {"\xFF", u"?", false},
      {"\xED\xA0\x80", u"?", false},  // a surrogate
      {"\xC0\x80", std::u16string(1, u'\0'), true},  // overlong forms decode to their value
  };
  for (const auto& c : cases) {
    std::u16string out;
    EXPECT_EQ(Utf8ToWide(c.bytes, &out), c.lossless) << c.bytes;
    EXPECT_EQ(out, c.wide) << c.bytes;
  }
}

}  // namespace
}  // namespace Du3
