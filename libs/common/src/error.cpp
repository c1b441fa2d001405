/*
 * An Error holds a pointer to a Rep with a code and a chain of messages: the root cause at the
 * front and each later context at the back. A null rep_ stands for an Unspecified error with one
 * empty message. Readers handle that case directly, and mutators create the Rep through rep().
 * Copies deep-copy the Rep, so two Errors never share a chain.
 */
#include "vusk/common/error.hpp"

#include "vusk/common/wire_words.hpp"

namespace vusk {
namespace {

const std::string& empty_text() {
  static const std::string empty;
  return empty;
}

}  // namespace

std::string_view to_wire(ErrorCode code) { return wire::error_word(code); }

// Linear search that compares each listed code's wire word. A word matching none of them yields
// Unspecified.
ErrorCode code_from_wire(std::string_view word) {
  static constexpr ErrorCode kCodes[] = {
      ErrorCode::Invalid,  ErrorCode::InvalidIdentity, ErrorCode::Forbidden,
      ErrorCode::Unauthorized, ErrorCode::NotFound, ErrorCode::TooLarge,
      ErrorCode::HelloRequired, ErrorCode::Internal,
  };
  for (const ErrorCode code : kCodes) {
    if (to_wire(code) == word) return code;
  }
  return ErrorCode::Unspecified;
}

Error::Error(ErrorCode code, std::string message)
    : rep_(new Rep{code, {}}) {
  rep_->chain.push_back(std::move(message));
}

Error::Error(const Error& other) : rep_(other.rep_ ? new Rep(*other.rep_) : nullptr) {}

Error& Error::operator=(const Error& other) {
  if (this != &other) rep_.reset(other.rep_ ? new Rep(*other.rep_) : nullptr);
  return *this;
}

Error::Rep& Error::rep() {
  // The lazily made Rep has one empty message, the same state that message(), chain() and
  // root_cause() report for a null rep_.
  if (!rep_) rep_.reset(new Rep{ErrorCode::Unspecified, {std::string()}});
  return *rep_;
}

Error& Error::set_code(ErrorCode code) & {
  rep().code = code;
  return *this;
}

const std::string& Error::message() const { return rep_ ? rep_->chain.back() : empty_text(); }

const std::string& Error::root_cause() const { return rep_ ? rep_->chain.front() : empty_text(); }

std::vector<std::string> Error::chain() const {
  if (!rep_) return {std::string()};
  // Reversed, so the newest context comes first and the root cause comes last.
  return {rep_->chain.rbegin(), rep_->chain.rend()};
}

Error& Error::add_context(std::string message) & {
  rep().chain.push_back(std::move(message));
  return *this;
}

bool Error::mentions(std::string_view needle) const {
  // A null rep_ holds only the empty message, which contains only the empty needle.
  if (!rep_) return needle.empty();
  for (const auto& m : rep_->chain)
    if (m.find(needle) != std::string::npos) return true;
  return false;
}

// Newest context first, joined by ": ". For example, root "open failed" plus context "load config"
// gives "load config: open failed".
std::string Error::full() const {
  if (!rep_) return {};
  std::string out;
  for (auto it = rep_->chain.rbegin(); it != rep_->chain.rend(); ++it) {
    if (!out.empty()) out += ": ";
    out += *it;
  }
  return out;
}

}  // namespace vusk
