// Protected memory: each buffer is an anonymous private mapping of its own, so its pages can be
// locked out of swap and set to no access while the key material in it is not being used.
#include <openssl/crypto.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "qvutils/crypto/crypto.h"
#include "qvutils/crypto/internal/detail.h"
#include "qvutils/logger/logger.h"

namespace qvutils::crypto {

namespace {

errors::Error osError(int err) { return errors::Error{std::strerror(err), -1}; }

std::string addressText(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

}  // namespace

ProtectedBuffer detail::BufferAccess::Make(unsigned char* data, size_t size) {
  ProtectedBuffer b;
  b.m_data = data;
  b.m_size = size;
  return b;
}

void detail::BufferAccess::Forget(ProtectedBuffer& b) {
  b.m_data = nullptr;
  b.m_size = 0;
}

ProtectedBuffer::ProtectedBuffer(ProtectedBuffer&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0)) {}

ProtectedBuffer& ProtectedBuffer::operator=(ProtectedBuffer&& other) noexcept {
  if (this != &other) {
    release();
    m_data = std::exchange(other.m_data, nullptr);
    m_size = std::exchange(other.m_size, 0);
  }
  return *this;
}

ProtectedBuffer::~ProtectedBuffer() { release(); }

void ProtectedBuffer::release() noexcept {
  if (m_data == nullptr) return;
  // Make it writable so the wipe cannot fault, then unmap; nothing here may throw.
  if (::mprotect(m_data, m_size, PROT_READ | PROT_WRITE) == 0) OPENSSL_cleanse(m_data, m_size);
  ::munmap(m_data, m_size);
  m_data = nullptr;
  m_size = 0;
}

errors::Result<ProtectedBuffer> Alloc(size_t length) {
  return errors::Recover("crypto.Alloc()", [&]() -> errors::Result<ProtectedBuffer> {
    // mmap refuses a zero length; one byte still gets a page of its own.
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      int err = errno;
      logger::CommonLogger().Println("\nError memcall could not allocate ");
      return osError(err);
    }
    auto* data = static_cast<unsigned char*>(p);
    std::memset(data, 0, length);
    return detail::BufferAccess::Make(data, length);
  });
}

errors::Error Lock(ProtectedBuffer& b) {
  return errors::Recover("crypto.Lock()", [&]() -> errors::Error {
    if (::mlock(b.data(), b.size()) != 0) {
      int err = errno;
      logger::CommonLogger().Println("\nError memcall could not acquire lock on " + addressText(b.data()) + " ");
      return osError(err);
    }
    return errors::NoError;
  });
}

errors::Error Protect(ProtectedBuffer& b, int flag) {
  int prot = 0;
  switch (flag) {
    case ReadWrite:
      prot = PROT_READ | PROT_WRITE;
      break;
    case ReadOnly:
      prot = PROT_READ;
      break;
    case NoAccess:
      prot = PROT_NONE;
      break;
    default:
      return errors::InvalidMemoryProtection;
  }
  if (b.data() == nullptr) return osError(EINVAL);
  if (::mprotect(b.data(), b.size(), prot) != 0) return osError(errno);
  return errors::NoError;
}

void Wipe(ProtectedBuffer& b) {
  errors::Recover("crypto.Wipe()", [&] {
    if (b.data() != nullptr) OPENSSL_cleanse(b.data(), b.size());
  });
}

errors::Error Free(ProtectedBuffer& b) {
  return errors::Recover("crypto.Free()", [&]() -> errors::Error {
    if (b.data() == nullptr) return errors::NoError;
    if (errors::Error e = Protect(b, ReadWrite); !e.Ok()) return e;
    Wipe(b);
    if (::munmap(b.data(), b.size()) != 0) {
      int err = errno;
      logger::CommonLogger().Println("\nError memcall could not deallocate " + addressText(b.data()) + " ");
      return osError(err);
    }
    detail::BufferAccess::Forget(b);
    return errors::NoError;
  });
}

SecretText::SecretText(std::string text) : m_text(std::move(text)) {
  // A short text is copied, not moved, out of the parameter's inline buffer.
  OPENSSL_cleanse(text.data(), text.capacity());
}

SecretText::SecretText(SecretText&& other) noexcept : m_text(std::move(other.m_text)) { other.wipe(); }

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    wipe();
    m_text = std::move(other.m_text);
    other.wipe();
  }
  return *this;
}

SecretText::~SecretText() { wipe(); }

void SecretText::wipe() noexcept {
  // The whole capacity: a shorter value may have been written over a longer one.
  if (m_text.capacity() > 0) OPENSSL_cleanse(m_text.data(), m_text.capacity());
  m_text.clear();
}

}  // namespace qvutils::crypto
