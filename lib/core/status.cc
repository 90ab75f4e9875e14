/*
 * Handles the heap-held Rep behind a failure; a null rep_ means ok, so it is tested before any
 * access.
 */
#include "lib/core/status.h"

#include <utility>

namespace Du3 {

// ok() looks only at the pointer, so a kept kOk would make code() contradict it.
Status::Status(StatusCode code, std::u16string text, Join join)
    : rep_(std::make_unique<Rep>(
          Rep{code == StatusCode::kOk ? StatusCode::kBadInput : code, join, std::move(text)})) {}

Status::Status(const Status& other)
    : rep_(other.rep_ == nullptr ? nullptr : std::make_unique<Rep>(*other.rep_)) {}

Status& Status::operator=(const Status& other) {
  // The new Rep is built before the old one is released.
  if (this != &other) rep_ = other.rep_ == nullptr ? nullptr : std::make_unique<Rep>(*other.rep_);
  return *this;
}

const std::u16string& Status::text() const {
  static const std::u16string kNone;
  return rep_ == nullptr ? kNone : rep_->text;
}

Status& Status::append(std::u16string_view more) {
  if (rep_ != nullptr) rep_->text += more;
  return *this;
}

void Status::applyTo(std::u16string* target) const {
  if (rep_ == nullptr) return;
  if (rep_->join == Join::kReplace) {
    *target = rep_->text;
  } else {
    *target += rep_->text;
  }
}

}  // namespace Du3
