// Du3::THashTable<K, V>: a chained hash table of 128 buckets.
//
// Without a user hash function the bucket of a key comes from the first four
// bytes of the key object (an int's value, a String's length) spread by
// Fibonacci hashing. New items go to the head of their chain; iteration walks
// the buckets in order and each chain from its head. The iteration cursor
// lives in the table, so only one iteration runs at a time.
// Not thread-safe; owns its items.
#ifndef NORVANE_LIB_CORE_HASH_TABLE_H_
#define NORVANE_LIB_CORE_HASH_TABLE_H_

#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

namespace Du3 {

template <typename K, typename V>
class THashTable {
 public:
  using HashFunction = uint32_t (*)(const K&);

  explicit THashTable(int32_t table_size = 128, HashFunction hash = nullptr)
      : user_hash_function_(hash),
        table_size_(table_size < 1 ? 1 : table_size),
        quantity_(0),
        table_(new Item*[static_cast<size_t>(table_size_)]()) {}
  THashTable(const THashTable&) = delete;
  THashTable& operator=(const THashTable&) = delete;
  virtual ~THashTable() {
    RemoveAll();
    delete[] table_;
  }

  int32_t Quantity() const { return quantity_; }
  int32_t TableSize() const { return table_size_; }

  // False (and nothing changes) when the key is already present.
  bool Insert(const K& key, V value) {
    if (Find(key)) return false;
    Item*& head = table_[BucketOf(key)];
    head = new Item{key, std::move(value), head};
    ++quantity_;
    return true;
  }

  V* Find(const K& key) {
    for (Item* item = table_[BucketOf(key)]; item; item = item->next)
      if (item->key == key) return &item->value;
    return nullptr;
  }

  bool Remove(const K& key) {
    for (Item** link = &table_[BucketOf(key)]; *link; link = &(*link)->next) {
      if ((*link)->key == key) {
        Item* item = *link;
        if (item == cursor_item_) cursor_item_ = nullptr;
        *link = item->next;
        delete item;
        --quantity_;
        return true;
      }
    }
    return false;
  }

  void RemoveAll() {
    for (int32_t b = 0; b < table_size_ && quantity_ > 0; ++b) {
      while (Item* item = table_[b]) {
        table_[b] = item->next;
        delete item;
        --quantity_;
      }
    }
    cursor_item_ = nullptr;
  }

  V* GetFirst(K* key_out) {
    cursor_bucket_ = -1;
    cursor_item_ = nullptr;
    return GetNext(key_out);
  }

  V* GetNext(K* key_out) {
    if (cursor_item_) cursor_item_ = cursor_item_->next;
    while (!cursor_item_) {
      if (++cursor_bucket_ >= table_size_) {
        cursor_bucket_ = table_size_;
        return nullptr;
      }
      cursor_item_ = table_[cursor_bucket_];
    }
    if (key_out) *key_out = cursor_item_->key;
    return &cursor_item_->value;
  }

  // The bucket a key falls into (exposed for tests).
  int32_t BucketOf(const K& key) const {
    uint32_t k = 0;
    if (user_hash_function_) {
      k = user_hash_function_(key);
    } else {
      std::memcpy(&k, static_cast<const void*>(&key), sizeof(K) < 4 ? sizeof(K) : 4);
    }
    const uint32_t r = k % static_cast<uint32_t>(table_size_);
    double integral;
    const double fraction = std::modf(r * 0.6180339887498949, &integral);
    return static_cast<int32_t>(std::floor(table_size_ * fraction));
  }

 private:
  struct Item {
    K key;
    V value;
    Item* next;
  };

  HashFunction user_hash_function_;
  int32_t table_size_;
  int32_t quantity_;
  Item** table_;
  int32_t cursor_bucket_ = -1;
  Item* cursor_item_ = nullptr;
};

}  // namespace Du3

#endif  // NORVANE_LIB_CORE_HASH_TABLE_H_
