#pragma once
// TreeError: the one error of every filesystem-model operation. Each
// program maps it to its own status (errno, nfsstat3) in one place; this
// library only says what kind of failure it is.

#include <string>
#include <utility>

#include "vusk/common/error.hpp"
#include "vusk/common/result.hpp"

namespace vusk::fsmodel {

class TreeError {
 public:
  enum class Kind {
    Other,     // a repository, packet library or home failure
    Stale,     // unknown inode or handle, or a directory where a file was meant
    NotDir,    // for callers; the model never raises it
    NotFound,  // for callers; the model never raises it
    ReadOnly,  // a change on a read-only mount
    TooLarge,  // past a size limit (manifest room, buffer limit or budget)
    Invalid,   // a malformed path, manifest, header or key
  };

  // What an Other failure means, by its error code (never by its text).
  enum class OtherClass { NotFound, Forbidden, Io };

  static TreeError other(Error error) { return TreeError(Kind::Other, std::move(error)); }
  static TreeError stale() { return TreeError(Kind::Stale, Error()); }
  static TreeError not_dir() { return TreeError(Kind::NotDir, Error()); }
  static TreeError not_found() { return TreeError(Kind::NotFound, Error()); }
  static TreeError read_only() { return TreeError(Kind::ReadOnly, Error()); }
  static TreeError too_large(std::string message) {
    return TreeError(Kind::TooLarge, Error(ErrorCode::TooLarge, std::move(message)));
  }
  static TreeError invalid(std::string message) {
    return TreeError(Kind::Invalid, Error(ErrorCode::Invalid, std::move(message)));
  }

  Kind kind() const { return kind_; }
  // The error of Other (with its context chain), or the message of
  // TooLarge and Invalid; empty for the others.
  const Error& error() const { return error_; }
  const std::string& message() const { return error_.message(); }

  // Other: NotFound for code NotFound, Forbidden for code Forbidden, else
  // Io. The other kinds give Io.
  OtherClass other_class() const;

  // A display text: the message, or the kind's name when there is none.
  std::string to_string() const;

 private:
  TreeError(Kind kind, Error error) : kind_(kind), error_(std::move(error)) {}

  Kind kind_;
  Error error_;
};

template <class T>
using TreeResult = Result<T, TreeError>;

}  // namespace vusk::fsmodel
