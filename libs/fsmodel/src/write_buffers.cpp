#include "vusk/fsmodel/write_buffers.hpp"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

namespace vusk::fsmodel {

WriteBuffer* WriteBuffers::find(std::string_view path) {
  const auto it = buffers_.find(path);
  return it == buffers_.end() ? nullptr : &it->second;
}

const WriteBuffer* WriteBuffers::find(std::string_view path) const {
  const auto it = buffers_.find(path);
  return it == buffers_.end() ? nullptr : &it->second;
}

Result<void, TreeError> WriteBuffers::admit(const WriteBuffer* current,
                                            std::uint64_t new_size) const {
  if (new_size > kMaxFileSize) {
    return Unexpected(TreeError::too_large(
        fmt::format("file too large: {} bytes, the limit is {}", new_size, kMaxFileSize)));
  }
  const std::uint64_t others = total_ - (current ? current->data.size() : 0);
  if (new_size > budget_ || others > budget_ - new_size) {
    return Unexpected(TreeError::too_large(
        fmt::format("write buffers exceed their budget of {} bytes", budget_)));
  }
  return {};
}

Result<WriteBuffer*, TreeError> WriteBuffers::put(std::string path, WriteBuffer buffer) {
  WriteBuffer* current = find(path);
  VUSK_TRY(admit(current, buffer.data.size()));
  total_ -= current ? current->data.size() : 0;
  total_ += buffer.data.size();
  WriteBuffer& slot = buffers_[std::move(path)];
  slot = std::move(buffer);
  return &slot;
}

Result<void, TreeError> WriteBuffers::write(std::string_view path, std::uint64_t offset,
                                            std::string_view bytes) {
  WriteBuffer* buffer = find(path);
  if (!buffer) return Unexpected(TreeError::stale());
  if (offset > kMaxFileSize || bytes.size() > kMaxFileSize - offset) {
    return Unexpected(TreeError::too_large(
        fmt::format("file too large: the limit is {} bytes", kMaxFileSize)));
  }
  const std::uint64_t end = offset + bytes.size();
  const std::uint64_t new_size = std::max<std::uint64_t>(end, buffer->data.size());
  VUSK_TRY(admit(buffer, new_size));
  if (new_size > buffer->data.size()) {
    total_ += new_size - buffer->data.size();
    buffer->data.resize(static_cast<std::size_t>(new_size), '\0');
  }
  std::copy(bytes.begin(), bytes.end(), buffer->data.begin() + static_cast<std::ptrdiff_t>(offset));
  buffer->dirty = true;
  return {};
}

Result<void, TreeError> WriteBuffers::resize(std::string_view path, std::uint64_t size) {
  WriteBuffer* buffer = find(path);
  if (!buffer) return Unexpected(TreeError::stale());
  VUSK_TRY(admit(buffer, size));
  total_ = total_ - buffer->data.size() + size;
  buffer->data.resize(static_cast<std::size_t>(size), '\0');
  if (size == 0) buffer->data.shrink_to_fit();
  buffer->dirty = true;
  return {};
}

void WriteBuffers::remove(std::string_view path) {
  const auto it = buffers_.find(path);
  if (it == buffers_.end()) return;
  total_ -= it->second.data.size();
  buffers_.erase(it);
}

std::uint64_t default_buffer_budget() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return std::uint64_t{1} << 30;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size) / 2;
}

}  // namespace vusk::fsmodel
