/*
 * Gives a TreeError two views: other_class sorts only Other-kind errors, by their wrapped error
 * code, into NotFound, Forbidden or Io, and to_string prefers the wrapped error's full text,
 * falling back to a fixed phrase for the kind.
 */
#include "vusk/fsmodel/tree_error.hpp"

namespace vusk::fsmodel {

TreeError::OtherClass TreeError::other_class() const {
  // Every kind other than Other classes as Io, whatever it stands for.
  if (kind_ != Kind::Other) return OtherClass::Io;
  switch (error_.code()) {
    case ErrorCode::NotFound:
      return OtherClass::NotFound;
    case ErrorCode::Forbidden:
      return OtherClass::Forbidden;
    default:
      return OtherClass::Io;
  }
}

std::string TreeError::to_string() const {
  if (!error_.message().empty()) return error_.full();
  switch (kind_) {
    case Kind::Other:
      return "error";
    case Kind::Stale:
      return "stale file handle";
    case Kind::NotDir:
      return "not a directory";
    case Kind::NotFound:
      return "not found";
    case Kind::ReadOnly:
      return "read-only filesystem";
    case Kind::TooLarge:
      return "file too large";
    case Kind::Invalid:
      return "invalid argument";
  }
  // Reached only when kind_ holds a value outside the listed enumerators.
  return "error";
}

}  // namespace vusk::fsmodel
