// Status: the result of an operation that can fail. Either ok, or a code that
// names the kind of failure together with the text the user is shown for it
// (in a box or the update log, exactly as it is to appear there).
//
// An ok Status holds nothing but a null pointer: returning one costs no more
// than returning a bool. A failure owns its text; copies are independent.
//
// Joining texts: some callers keep one error text for a whole run and hand it
// to the user at its end. A failure says how its text meets what that caller
// already holds: Join::kReplace puts it in place of that text, Join::kAppend
// puts it after. applyTo() does exactly that, so the rule travels with the
// failure instead of with the call. A callee that wants to add context to a
// failure it got (a file name, say) calls append(): the join stays as it was.
//
// StatusOr<T>: what a function returns that gives a value or a failure,
// never both. ok() with the value, or the failure's Status; value() on a
// failure is a bug (it aborts).
//
// Value types: one Status (or StatusOr) is owned by one thread at a time;
// distinct objects may be used on distinct threads at once. Pure; no OS
// dependency.
#ifndef NORVANE_LIB_CORE_STATUS_H_
#define NORVANE_LIB_CORE_STATUS_H_

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace Du3 {

// The kinds of failure of the installer, the release builder and the tool
// modes. Nothing decides on the code alone what the user sees: that is the
// text's job. The code lets callers and tests tell kinds apart without
// reading texts.
enum class StatusCode : uint8_t {
  kOk = 0,
  kInvalidOption,  // a command-line value the mode cannot use
  kBadInput,       // an input is malformed: an archive, a hash list line
  kRefused,        // well-formed but not allowed: an unsafe name, a packet that
                   // is not the signed one, a file a release cannot carry
  kIoError,        // a file could not be read, written, created or renamed
  kNoData,         // there was nothing to work on
};

class [[nodiscard]] Status {
 public:
  enum class Join : uint8_t { kReplace, kAppend };

  // Ok.
  Status() noexcept = default;
  // A failure. `code` must not be kOk (it is taken as kBadInput if it is).
  Status(StatusCode code, std::u16string text, Join join = Join::kReplace);

  Status(const Status& other);
  Status& operator=(const Status& other);
  Status(Status&&) noexcept = default;
  Status& operator=(Status&&) noexcept = default;
  ~Status() = default;

  bool ok() const { return rep_ == nullptr; }
  StatusCode code() const { return rep_ == nullptr ? StatusCode::kOk : rep_->code; }
  // Empty when ok.
  const std::u16string& text() const;
  Join join() const { return rep_ == nullptr ? Join::kReplace : rep_->join; }

  // Adds `more` to the end of a failure's text; an ok Status stays ok.
  Status& append(std::u16string_view more);

  // Puts a failure's text into `target`, replacing or appending by join();
  // an ok Status leaves `target` as it is.
  void applyTo(std::u16string* target) const;

 private:
  struct Rep {
    StatusCode code;
    Join join;
    std::u16string text;
  };
  std::unique_ptr<Rep> rep_;
};

template <typename T>
class [[nodiscard]] StatusOr {
 public:
  // The value.
  StatusOr(T value) : value_(std::move(value)) {}  // NOLINT: implicit, as a return value
  // A failure. An ok `status` is taken as a failure without code or text.
  StatusOr(Status status)  // NOLINT: implicit, as a return value
      : status_(status.ok() ? Status(StatusCode::kBadInput, std::u16string()) : std::move(status)) {}

  bool ok() const { return value_.has_value(); }
  // Ok when there is a value.
  const Status& status() const& { return status_; }
  Status status() && { return std::move(status_); }

  // The value; only when ok().
  const T& value() const& { return *checked(); }
  T& value() & { return *checked(); }
  T value() && { return std::move(*checked()); }
  const T* operator->() const { return checked(); }
  T* operator->() { return checked(); }
  const T& operator*() const& { return *checked(); }
  T& operator*() & { return *checked(); }

 private:
  T* checked() {
    if (!value_) std::abort();
    return &*value_;
  }
  const T* checked() const {
    if (!value_) std::abort();
    return &*value_;
  }

  Status status_;
  std::optional<T> value_;
};

}  // namespace Du3

#endif  // NORVANE_LIB_CORE_STATUS_H_
