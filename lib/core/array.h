// Du3::TArray<T>: a growable array with clamped element access.
//
// Every array of the system starts with capacity 1 and grows by 1 (then by
// 10 %), so the capacity sequence is 1, 2, 3, ... 20, 22, 24, ... . Slots past
// the element count hold value-initialised elements (empty strings, null
// pointers); an array of pointers never owns what they point to.
// Not thread-safe; owned by its holder.
#ifndef NORVANE_LIB_CORE_ARRAY_H_
#define NORVANE_LIB_CORE_ARRAY_H_

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

namespace Du3 {

template <typename T>
class TArray {
 public:
  explicit TArray(int32_t max_quantity = 1, int32_t grow_by = 1)
      : quantity_(0), max_quantity_(0), grow_by_(grow_by < 1 ? 1 : grow_by), array_(nullptr) {
    SetMaxQuantity(max_quantity, false);
  }
  TArray(const TArray& other) : TArray(other.max_quantity_, other.grow_by_) {
    for (int32_t i = 0; i < other.quantity_; ++i) array_[i] = other.array_[i];
    quantity_ = other.quantity_;
  }
  TArray& operator=(const TArray& other) {
    if (this != &other) {
      TArray copy(other);
      Swap(copy);
    }
    return *this;
  }
  ~TArray() { delete[] array_; }

  int32_t Quantity() const { return quantity_; }
  int32_t MaxQuantity() const { return max_quantity_; }
  int32_t GrowBy() const { return grow_by_; }

  // Index clamped into [0, Quantity() - 1]; an array that never held an
  // element answers with its first (empty) slot.
  T& operator[](int32_t index) { return array_ ? array_[Clamp(index)] : fallback_; }
  const T& operator[](int32_t index) const { return array_ ? array_[Clamp(index)] : fallback_; }

  void Append(T value) {
    if (quantity_ + 1 > max_quantity_) {
      const int32_t grown = static_cast<int32_t>(std::trunc(max_quantity_ * 1.1));
      SetMaxQuantity(std::max(max_quantity_ + grow_by_, grown), true);
    }
    array_[quantity_++] = std::move(value);
  }

  void SetElement(int32_t index, T value) {
    if (index < 0) index = 0;
    if (index >= quantity_) {
      if (index >= max_quantity_) {
        const double steps = std::round(static_cast<double>(index - max_quantity_ + 1) / grow_by_);
        SetMaxQuantity(max_quantity_ + grow_by_ * (static_cast<int32_t>(steps) + 1), true);
      }
      quantity_ = index + 1;
    }
    array_[index] = std::move(value);
  }

  void Remove(int32_t index) {
    if (index < 0 || index >= quantity_) return;
    for (int32_t i = index; i + 1 < quantity_; ++i) array_[i] = std::move(array_[i + 1]);
    array_[quantity_ - 1] = T();
    --quantity_;
  }

  void SetMaxQuantity(int32_t capacity, bool copy) {
    if (capacity <= 0) {
      delete[] array_;
      array_ = nullptr;
      quantity_ = max_quantity_ = 0;
      return;
    }
    if (capacity == max_quantity_) return;
    T* block = new T[static_cast<size_t>(capacity)]();
    if (copy) {
      const int32_t keep = std::min(max_quantity_, capacity);
      for (int32_t i = 0; i < keep; ++i) block[i] = std::move(array_[i]);
    } else {
      quantity_ = 0;
    }
    delete[] array_;
    array_ = block;
    max_quantity_ = capacity;
    quantity_ = std::min(quantity_, capacity);
  }

 private:
  int32_t Clamp(int32_t index) const {
    if (index >= quantity_) index = quantity_ - 1;
    return index < 0 ? 0 : index;
  }
  void Swap(TArray& other) {
    std::swap(quantity_, other.quantity_);
    std::swap(max_quantity_, other.max_quantity_);
    std::swap(grow_by_, other.grow_by_);
    std::swap(array_, other.array_);
  }

  int32_t quantity_;
  int32_t max_quantity_;
  int32_t grow_by_;
  T* array_;
  T fallback_{};
};

}  // namespace Du3

#endif  // NORVANE_LIB_CORE_ARRAY_H_
